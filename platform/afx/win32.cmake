# The Win32 backend of the dialog framework: the operator's window on Windows. Included only in
# the Windows build.
add_library(platform_afx_win32 STATIC ${CMAKE_CURRENT_LIST_DIR}/win32.cpp)
target_link_libraries(platform_afx_win32 PUBLIC platform_afx comctl32 gdi32 user32)

# The dialog manager reads the templates from the executable: res/quintara.rc, with the manifest
# that asks for common controls 6, compiled by windres into each program that links this backend
# (as sources of that program: a resource object has no symbol to pull it out of a library).
set(QUINTARA_WIN32_RC ${PROJECT_SOURCE_DIR}/res/win32.rc)
add_library(platform_afx_win32_resources OBJECT ${QUINTARA_WIN32_RC})
target_include_directories(platform_afx_win32_resources PRIVATE ${PROJECT_SOURCE_DIR}/res)
file(GLOB QUINTARA_WIN32_RC_INPUTS ${PROJECT_SOURCE_DIR}/res/images/*.ico ${PROJECT_SOURCE_DIR}/res/images/*.bmp)
set(QUINTARA_WIN32_RC_DEPENDS ${PROJECT_SOURCE_DIR}/res/quintara.rc ${PROJECT_SOURCE_DIR}/res/resource.h
  ${PROJECT_SOURCE_DIR}/res/quintara.manifest ${QUINTARA_WIN32_RC_INPUTS})
set_source_files_properties(${QUINTARA_WIN32_RC} PROPERTIES OBJECT_DEPENDS "${QUINTARA_WIN32_RC_DEPENDS}")
target_sources(platform_afx_win32 INTERFACE $<TARGET_OBJECTS:platform_afx_win32_resources>)
