# The Linux backend of platform/comm.
