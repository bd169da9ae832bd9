#pragma once
// The compute device is held by one native model at a time: the native
// render back ends (SDXL, SD3, Flux, Z-Image) and the commands that run a network on
// it (the autoencoder round trip) take this lock for the whole of their
// device work, so a network render and a local one, or a command beside a
// render, never hold two large models at once. Taken on a blocking-pool
// thread only, never in a coroutine.

#include <mutex>

namespace qiro::app {

std::mutex& render_device_mutex();

}  // namespace qiro::app
