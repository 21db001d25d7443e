// The terminal session's parts: the body codec (JSON in GBK) and the socket under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvana_native/native.h"

namespace tether {

// ---- body codec (jsoncodec.cpp) --------------------------------------------------------

// The body of a value: compact JSON text ("," and ":" without blanks, keys in the
// mapping's order) with every character outside printable ASCII escaped, so its GBK
// bytes are plain ASCII.
nb::object encode_body(PyObject* value);
// The value of a body: GBK text parsed as JSON (raw GBK characters and escapes alike).
// A false body comes back unchanged.
nb::object decode_body(PyObject* body);
// What a log record shows of a body: an empty object when the body holds no
// "fund_token" member (show it as it is); None when it cannot be read to be masked
// (leave it out); else a copy with every "fund_token" value masked, `tail` appended.
nb::object masked_for_log(PyObject* body, std::string_view tail);

// ---- the socket (wire.cpp) ---------------------------------------------------------------

// A reply awaited by a request: its id and the queue the receive thread answers on.
struct Waiter {
  std::string id;
  nb::object queue;
};

// What the session keeps in C++: its own descriptor of the connected socket (so the
// receive thread never reads a descriptor number that was closed and reused), the lock
// that keeps frames whole, and the requests waiting for replies.
struct Wire {
  int fd = -1;
  std::mutex write_lock;          // taken with the GIL released only
  std::atomic<bool> shut{false};  // closed by the owner: no more writes
  // Read and written with the GIL held:
  bool ended = false;           // the receive loop has ended
  nb::object end_message;       // the text every later waiter is failed with
  std::vector<Waiter> waiters;  // in the order the requests were sent

  ~Wire();
};

// A capsule owning a Wire over a duplicate of `fd`.
nb::object make_wire(int fd);
Wire& wire_of(PyObject* capsule);
// Stops the connection both ways (the receive thread sees the end of the stream) and
// refuses later writes.
void shut(Wire& wire);

struct FrameHeader {
  unsigned char mark[4];
  uint32_t packet_type;
  uint32_t length;
};

// A buffer that grows to the largest body read and gives memory back after a big one.
class Buffer {
 public:
  ~Buffer() { std::free(data_); }
  char* reserve(size_t size);
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

enum class ReadStatus { Frame, EndOfStream, SocketError, BadMark, TooLarge };

// Reads one frame: a 12-byte header, then its body and trailing byte (length + 1 bytes,
// into `body`). Asks the socket for no more than the frame still owes. Call it with the
// GIL released. `error` receives errno on SocketError.
ReadStatus read_frame(int fd, std::string_view begin, uint64_t limit, FrameHeader& header, Buffer& body, int& error);

// Writes header, body and the trailing 0x00 byte as one frame, under the write lock, with
// the GIL released while the socket blocks. Raises OSError on failure (EBADF once shut).
void send_frame(Wire& wire, const unsigned char (&header)[12], const char* body, size_t size);

}  // namespace tether
