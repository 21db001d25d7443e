// The terminal session's socket: frames read whole on the receive thread and written
// whole under one lock, with the GIL released while the socket blocks.
#include "tetherline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tether {

namespace {

constexpr const char* kCapsule = "orvana.tetherline.Wire";
// A body buffer this large is given back after the frame that needed it.
constexpr size_t kKeptBuffer = size_t(4) << 20;

void release_wire(PyObject* capsule) { delete static_cast<Wire*>(PyCapsule_GetPointer(capsule, kCapsule)); }

// Waits until the descriptor is ready (it may have been put in non-blocking mode by a
// time-out set on the Python socket, whose open file it shares).
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

enum class Got { All, End, Error };

Got recv_exact(int fd, char* out, size_t size, int& error) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return Got::End;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN);
    } else {
      error = errno;
      return Got::Error;
    }
  }
  return Got::All;
}

}  // namespace

Wire::~Wire() {
  if (fd >= 0) ::close(fd);
}

nb::object make_wire(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    orv::throw_error();
  }
  auto* wire = new Wire;
  wire->fd = own;
  PyObject* capsule = PyCapsule_New(wire, kCapsule, release_wire);
  if (!capsule) {
    delete wire;
    orv::throw_error();
  }
  return orv::steal(capsule);
}

Wire& wire_of(PyObject* capsule) {
  void* p = PyCapsule_GetPointer(capsule, kCapsule);
  if (!p) orv::throw_error();
  return *static_cast<Wire*>(p);
}

void shut(Wire& wire) {
  wire.shut = true;
  ::shutdown(wire.fd, SHUT_RDWR);
}

char* Buffer::reserve(size_t size) {
  if (size > capacity_ || (capacity_ > kKeptBuffer && size <= kKeptBuffer)) {
    char* grown = static_cast<char*>(std::realloc(data_, size ? size : 1));
    if (!grown) return nullptr;
    data_ = grown;
    capacity_ = size;
  }
  return data_;
}

ReadStatus read_frame(int fd, std::string_view begin, uint64_t limit, FrameHeader& header, Buffer& body, int& error) {
  unsigned char raw[12];
  Got got = recv_exact(fd, reinterpret_cast<char*>(raw), sizeof raw, error);
  if (got != Got::All) return got == Got::End ? ReadStatus::EndOfStream : ReadStatus::SocketError;
  std::memcpy(header.mark, raw, 4);
  header.packet_type = uint32_t(raw[4]) | uint32_t(raw[5]) << 8 | uint32_t(raw[6]) << 16 | uint32_t(raw[7]) << 24;
  header.length = uint32_t(raw[8]) | uint32_t(raw[9]) << 8 | uint32_t(raw[10]) << 16 | uint32_t(raw[11]) << 24;
  // Only as many bytes of the mark as `begin` holds are compared.
  if (std::memcmp(raw, begin.data(), begin.size()) != 0) return ReadStatus::BadMark;
  if (header.length > limit) return ReadStatus::TooLarge;
  size_t size = size_t(header.length) + 1;
  char* out = body.reserve(size);
  if (!out) {
    error = ENOMEM;
    return ReadStatus::SocketError;
  }
  got = recv_exact(fd, out, size, error);
  if (got != Got::All) return got == Got::End ? ReadStatus::EndOfStream : ReadStatus::SocketError;
  return ReadStatus::Frame;
}

void send_frame(Wire& wire, const unsigned char (&header)[12], const char* body, size_t size) {
  static const char trailing = 0;
  iovec parts[3] = {{const_cast<unsigned char*>(header), sizeof header},
                    {const_cast<char*>(body), size},
                    {const_cast<char*>(&trailing), 1}};
  size_t total = sizeof header + size + 1;
  size_t sent = 0;
  int error = 0;
  bool interrupted = false;  // a signal handler raised: its error is pending
  // Released and taken back by hand: the interpreter may end a daemon thread while it
  // takes the GIL back, which must not happen inside a destructor.
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::lock_guard<std::mutex> hold(wire.write_lock);
    if (wire.shut) {
      error = EBADF;
    }
    iovec* next = parts;
    int left = 3;
    while (!error && sent < total) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = static_cast<size_t>(left);
      ssize_t n = ::sendmsg(wire.fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_ready(wire.fd, POLLOUT);
        } else if (errno == EINTR) {
          // Let the signal's handler run. Its error is raised at once if nothing of the
          // frame went out yet, else once the frame is complete: the stream never
          // carries half a frame.
          PyEval_RestoreThread(saved);
          if (!interrupted && PyErr_CheckSignals() < 0) interrupted = true;
          saved = PyEval_SaveThread();
          if (interrupted && sent == 0) break;
        } else {
          error = errno;
        }
        continue;
      }
      sent += static_cast<size_t>(n);
      size_t done = static_cast<size_t>(n);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
  PyEval_RestoreThread(saved);
  if (interrupted) orv::throw_error();
  if (error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    orv::throw_error();
  }
}

}  // namespace tether
