// The USB flash device search shared by penstick and penwriter.
//
// finddevice takes the one path that "config:usbdevice:" names, or, for the value "auto", the
// built-in candidates of the running release; it sizes each candidate in turn in the library's
// large-device mode and takes the first one that is neither a 1.44 MB diskette nor smaller than
// 16,000 blocks of 1024 bytes, nor, in the "auto" search only, larger than 10,000,000 blocks (a
// hard disk, likely). A device named by path is sized past the large-device bound up to what the
// kernel announces for it, so a stick of any size is tested whole. The programs differ only in
// where the search's own messages go: penstick logs them, penwriter prints them.
//
// After each pass the programs say how much of the device was verified against what the kernel
// announces ("tested 16.0 of 16.0 GB"); usb_amounts gives the two figures and their unit.
#pragma once

// Globals of the program the search is compiled into: the chosen device and its size in blocks.
extern char opt_filepath[1024];
extern int opt_fileblocks;

// The size the kernel announces for the chosen device, in blocks of 1024 bytes: a block device's
// size, an image file's length; the size found by reading when neither is known.
extern long long usb_announced_blocks;

// Where the search's own messages go; log_info unless the program says otherwise.
extern void (*finddevice_report)(const char* text);

// 0 when a device was accepted (opt_filepath, opt_fileblocks and usb_announced_blocks describe
// it), 1 when none was.
int finddevice();

// The candidate paths for a configured value on a platform, ended by a null pointer. Any value
// but "auto" (exactly) is the one candidate; the configured text must outlive the list.
const char* const* usb_candidates(const char* configured, int platform);

enum UsbSizeClass {
    USB_UNREADABLE,  // 0 blocks: could not be opened, or smaller than the sizing measures
    USB_FLOPPY,      // exactly 1440 blocks: a diskette
    USB_TOO_SMALL,   // below 16,000 blocks
    USB_TOO_LARGE,   // above 10,000,000 blocks in the "auto" search: likely a hard disk
    USB_ACCEPTED,
};
// `search`: the candidate comes from the "auto" search (only there is a large device refused).
UsbSizeClass usb_size_class(int blocks, bool search);

// Longest candidate list the search walks.
constexpr int usb_max_candidates = 99;

// The bytes the kernel announces for `path` (a block device's size, a regular file's length), -1
// when it announces none (cannot be opened, or another kind of file).
long long announced_bytes(const char* path);

// The readable 512-byte units of `path` beyond the large-device sizing's bound: `bound` units are
// known to read, `announced` units exist by the kernel's word. Returns the number of leading
// units that read, between bound and announced, by a bisection like the library's.
long long size_beyond_bound(const char* path, long long bound, long long announced);

// "tested %.1f of %.1f %s": the blocks verified good and the blocks announced in one unit, "GB"
// (2^30 bytes) from 1 GB on, "MB" (2^20) below. The tested figure is rounded down, so it never
// claims more than was verified, and equals the announced one when the whole device was.
struct UsbAmounts {
    double tested;
    double announced;
    const char* unit;
};
UsbAmounts usb_amounts(long long good_blocks, long long announced_blocks);
