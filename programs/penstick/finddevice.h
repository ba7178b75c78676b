// The USB flash device search shared by penstick and penwriter.
//
// finddevice takes the one path that "config:usbdevice:" names, or, for the value "auto", the
// built-in candidates of the running release; it sizes each candidate in turn (small-device
// sizing, so at most 2,048,000 blocks) and takes the first one that is neither a 1.44 MB diskette
// nor smaller than 16,000 blocks of 1024 bytes. The programs differ only in where the search's
// own messages go: penstick logs them, penwriter prints them.
#pragma once

// Globals of the program the search is compiled into: the chosen device and its size in blocks.
extern char opt_filepath[1024];
extern int opt_fileblocks;

// Where the search's own messages go; log_info unless the program says otherwise.
extern void (*finddevice_report)(const char* text);

// 0 when a device was accepted (opt_filepath and opt_fileblocks describe it), 1 when none was.
int finddevice();

// The candidate paths for a configured value on a platform, ended by a null pointer. Any value
// but "auto" (exactly) is the one candidate; the configured text must outlive the list.
const char* const* usb_candidates(const char* configured, int platform);

enum UsbSizeClass {
    USB_UNREADABLE,  // 0 blocks: could not be opened, or smaller than the sizing measures
    USB_FLOPPY,      // exactly 1440 blocks: a diskette
    USB_TOO_SMALL,   // below 16,000 blocks
    USB_TOO_LARGE,   // above 10,000,000 blocks, likely a hard disk (unreachable with the sizing)
    USB_ACCEPTED,
};
UsbSizeClass usb_size_class(int blocks);

// Longest candidate list the search walks.
constexpr int usb_max_candidates = 99;
