// Buffered file layer for text files and small binary files, with sharing
// modes and a list of open files closed at program end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct bfile;

bfile* bopen(const std::string& path, const char* mode);
void bsetbuf(bfile* f, size_t size);
int bgets(bfile* f, char* dest, size_t maximum);
long bread(bfile* f, void* dest, size_t count);
long bwrite(bfile* f, const void* src, size_t count);
__attribute__((format(printf, 2, 3))) long bprintf(bfile* f, const char* fmt, ...);
long bseek(bfile* f, long offset, int whence);
long btell(bfile* f);
int beof(bfile* f);
int bclose(bfile* f);
bool block(bfile* f, long offset, long len);
bool bunlock(bfile* f, long offset, long len);
void bcloseall();
