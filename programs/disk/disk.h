// The disk test's parameters and passes (do_disk.cpp), shared by the program and its unit tests.
#pragma once

extern int opt_blocksize;        // bytes per block: one write, one read, one comparison
extern int opt_fileblocks;       // most blocks one file holds
extern int opt_dump;             // a mismatching block is copied into the log
extern char opt_filepath[1024];  // the pattern file; removed by the hang-up handler
extern int opt_filenum;          // file number of the pattern: the child number
extern int blockspermeg;

int do_disk();
int makefile();  // the write pass: its errors (1 after a creation failure)
int sumfile();   // the verify pass: its error count
