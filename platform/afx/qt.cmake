# The Qt 6 Widgets backend of the dialog framework: the operator's window on Linux. Included
# only where Qt 6 is found.
add_library(platform_afx_qt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/qt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/pictures.cpp)
target_link_libraries(platform_afx_qt PUBLIC platform_afx Qt6::Widgets)
