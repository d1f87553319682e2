# The Windows backend of platform/comm: the Win32 serial interface (kernel32), and SetupAPI for
# what the system says of a port's device.
add_library(platform_comm_win32 STATIC comm/win32.cpp)
target_link_libraries(platform_comm_win32 PUBLIC platform_comm PRIVATE setupapi advapi32)
