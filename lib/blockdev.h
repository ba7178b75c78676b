// Opening and positioning block devices, and sizing a medium by reading it in 512-byte units.
#pragma once

int osdep_opendevice(const char* path);
int osdep_seekblk(int fd, int block, int large);
int sizedevice(const char* path, int large);
