# The Linux backend of platform/usb.
