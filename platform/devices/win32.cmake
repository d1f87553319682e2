# The Win32 backend of platform/devices: the system's DOS device names, and the port notices from
# WM_DEVICECHANGE (SetupAPI names the ports' interfaces).
add_library(platform_devices_win32 STATIC ${CMAKE_CURRENT_LIST_DIR}/win32.cpp)
target_link_libraries(platform_devices_win32 PUBLIC platform_devices PRIVATE setupapi)
