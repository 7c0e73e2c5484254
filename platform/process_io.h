// What this process has read so far, from the kernel's own accounting: a
// measure of work that does not depend on the machine's speed, for tests
// and benchmarks of how much of a file a reader reads.
#pragma once

// Bytes read through read() and its kind since the process started
// (/proc/self/io's rchar), and through io_uring, which rchar does not
// count (readers report those with CountBatchedBytesRead); -1 where the
// kernel does not say.
long long ProcessBytesRead();
void CountBatchedBytesRead(long long bytes);
