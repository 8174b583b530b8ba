// The seam between the DevTools connection and the wire: text messages in both directions.
#pragma once

#include <string>
#include <string_view>

namespace tallyo::cdp {

// Receives what a transport reads. Called on the event loop, one message at a time.
class TransportSink {
  public:
    virtual ~TransportSink() = default;
    // One complete text message (UTF-8 JSON).
    virtual void on_transport_message(std::string_view text) = 0;
    // The transport closed (by either side); `reason` says why, for error messages.
    virtual void on_transport_closed(std::string reason) = 0;
};

// A message channel to the browser. The real one is a WebSocket; tests use a fake.
class Transport {
  public:
    virtual ~Transport() = default;
    // Where incoming messages and the close notice go; nullptr stops delivery.
    virtual void set_sink(TransportSink* sink) = 0;
    // Queues one text message; a closed transport drops it silently.
    virtual void send(const std::string& text) = 0;
    // Closes the channel. The sink may still hear on_transport_closed afterwards.
    virtual void close() = 0;
    // True until the channel closed.
    virtual bool is_open() const = 0;
};

}  // namespace tallyo::cdp
