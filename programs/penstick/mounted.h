// Whether a device or an image file is in use by a mounted file system: writing over one destroys
// data in use, and the file system then writes over the pattern.
//
// A device is in use when it, or one of its partitions, is the source of a mount; an image file
// when it is, or when a loop device over it (or a partition of such a loop device) is. The mount
// table read is the calling process's own (/proc/self/mounts).
#pragma once

#include <stddef.h>

// 1 when something lies mounted on `path`, with the mount's source and mount point copied into
// `source` and `where` (cut to their sizes); 0 when nothing is (or `path` does not exist); -1 when
// the mount table cannot be read (errno tells why).
int mounted_on(const char* path, char* source, size_t source_size, char* where, size_t where_size);
