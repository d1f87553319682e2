# The Win32 backend of platform/usb: SetupAPI and the configuration manager list the devices and
# the bridge driver's interfaces; its requests go to the driver by DeviceIoControl.
add_library(platform_usb_win32 STATIC ${CMAKE_CURRENT_LIST_DIR}/win32.cpp)
target_link_libraries(platform_usb_win32 PUBLIC platform_usb PRIVATE setupapi cfgmgr32)
