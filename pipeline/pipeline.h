#pragma once
// The run's walk, with files read and scanned ahead on worker threads and
// handed in walk order to the one consumer on the calling thread.

#include <vector>

#include "pipeline/sink.h"
#include "platform/file_system.h"
#include "scan/scan_options.h"
#include "walk/walk.h"

// Bytes that worker threads may hold read ahead of the consumer; a larger
// file is read with nothing else in flight.
inline constexpr uint64_t kReadAheadBytes = uint64_t{64} << 20;

// Walks paths in files and hands each file's work to consumer in walk order. With
// jobs above 1 that many threads read and scan ahead; what the
// consumer sees, and when it stops, is the same as with one: a read made
// before the consumer last changed a file is checked again (and made again
// if the file changed), and a folder that the run's own changes could have
// changed is listed only once everything before it is done. The first
// exception the consumer raises ends the walk and the threads. A stop asked
// for while the consumer takes a file ends the run once it has taken it.
void ProcessPaths(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
                  unsigned jobs, Sink& sink, platform::FileSystem& files);
