# The Linux backend of platform/usb: libudev lists the devices, libusb-1.0 carries the bridge
# driver's requests.
add_library(platform_usb_posix STATIC ${CMAKE_CURRENT_LIST_DIR}/posix.cpp)
target_link_libraries(platform_usb_posix PUBLIC platform_usb
  PRIVATE bridge_protocol PkgConfig::LIBUSB PkgConfig::LIBUDEV)
