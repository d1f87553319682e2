# The Linux backend of platform/devices.
