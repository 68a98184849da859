// Thread counts for the CPU work of transcription (voice-activity detection and local
// whisper inference).
//
// A job transcribes its two tracks at the same time, each run on a team of ggml threads
// that meet at a spinning barrier after every graph step. When a team member is not
// scheduled, every step waits for it: a fixed four threads per track stalls a two-core
// machine for minutes, and on a busy eight-core machine two tracks of four threads ran
// the detector at 7x real time against 260x with two threads each. So both tracks
// together take at most half of the cores (one thread each below eight cores), leaving
// the rest to the desktop program and to whatever else runs.
#pragma once

namespace orvane::transcribe {

// Cores this process may run on: the smaller of the hardware thread count and the CPUs
// of its affinity mask (a container or taskset may allow fewer); at least 1.
unsigned available_cores();

// Threads of one track's voice-activity detector, whatever the machine. The Silero model
// is small: a run is a long series of tiny graph steps, so every step's barrier costs
// more than a second thread gains, and under load a team of two or more stalls on
// members that are not scheduled (vad_bench, eight cores, two tracks: 359x real time
// with one thread each, 100x with two; with 16 busy threads beside them 86x, 4.7x and
// 0.7x with four).
inline constexpr int kVadThreadsPerTrack = 1;

// Threads for one track's whisper inference on a machine of `cores` cores: a quarter of
// them, at least 1 and at most 2.
int threads_per_track(unsigned cores);

// threads_per_track(available_cores()).
int threads_per_track();

}  // namespace orvane::transcribe
