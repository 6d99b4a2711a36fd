// The device behind the chip: it hears the bytes the host sends, as its own
// line lets it (a query sent at another speed or framing reaches it
// garbled), and answers each '?' with its reply, at once or in pieces, or
// never. A board that resets when DTR rises is deaf for a while after.
#pragma once
#include "behaviour.h"
#include "chip.hpp"

#include <chrono>
#include <mutex>

namespace chips {

struct DeviceOptions {
    behaviour answer{}; // the reply, as the devices behind the other gadgets give it
    Line line{9600, 8, 'N', 2};
    int deaf_after_dtr_ms = 0;
};

class Device {
  public:
    explicit Device(const DeviceOptions& options) : options_(options) {}
    // The chip's line changed: a rising DTR resets a board that does so.
    void line_set(const Line& line);
    // Bytes from the host; the reply goes to the bulk IN endpoint.
    void heard(const std::uint8_t* bytes, std::size_t size, int in_endpoint);

  private:
    DeviceOptions options_;
    std::mutex mutex_;
    Line line_;
    std::chrono::steady_clock::time_point deaf_until_{};
};

} // namespace chips
