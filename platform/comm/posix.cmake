# The Linux backend of platform/comm: termios2 and the tty ioctls.
add_library(platform_comm_posix STATIC comm/posix.cpp)
target_link_libraries(platform_comm_posix PUBLIC platform_comm platform_posix_tty)
