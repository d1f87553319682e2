# The Linux backend of platform/devices: the port list and its notices from udev.
add_library(platform_devices_posix STATIC ${CMAKE_CURRENT_LIST_DIR}/posix.cpp)
target_link_libraries(platform_devices_posix PUBLIC platform_devices platform_posix_tty
  PRIVATE PkgConfig::LIBUDEV)
