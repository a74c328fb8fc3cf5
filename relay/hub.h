// The stream hub: paths, their one live stream each, the readers of each path, and the sources
// that feed streams (a publishing client or a pulled camera). It knows nothing of protocols:
// servers and sources talk to it through Reader, Publisher and Source.
//
// Threading: every call happens on the relay's single I/O thread, so no lock is needed; callbacks
// into readers and publishers run on that thread too and must not call back into the hub
// synchronously (they post their reaction).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "relay/config.h"

namespace zederez::relay {

// One media packet of a stream: its track, whether it is a control (RTCP) packet, its bytes.
struct Packet {
  uint8_t track = 0;
  bool control = false;
  std::shared_ptr<const std::string> data;
};

// What a stream carries: its session description and how many tracks it has.
struct Description {
  std::string sdp;
  size_t tracks = 0;
};

class Stream;

class Reader {
 public:
  virtual ~Reader() = default;
  // A stream that was pending (on-demand source) is now available.
  virtual void streamReady(std::shared_ptr<Stream> stream) = 0;
  // The path's stream ended or the path was deleted; the reader is no longer registered.
  virtual void streamGone() = 0;
  // A packet of a stream this reader subscribed to.
  virtual void packet(const Packet& p) = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Another publisher took over the path or the path was deleted; stop publishing.
  virtual void kicked() = 0;
};

class Stream {
 public:
  explicit Stream(Description d) : description_(std::move(d)) {}
  const Description& description() const { return description_; }

  // Hands the packet to every subscriber.
  void write(const Packet& p);
  void subscribe(Reader* r) { subscribers_.insert(r); }
  void unsubscribe(Reader* r) { subscribers_.erase(r); }
  bool ended() const { return ended_; }
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t bytesOut() const { return bytesOut_; }

 private:
  friend class Hub;
  Description description_;
  std::set<Reader*> subscribers_;
  bool ended_ = false;
  uint64_t bytesIn_ = 0;
  uint64_t bytesOut_ = 0;
};

// A pull from a camera, running while it exists; destroying it closes the connection.
class Source {
 public:
  virtual ~Source() = default;
};

struct SourceEvents {
  std::function<void(Description)> ready;  // connected: a stream begins
  std::function<void(const Packet&)> packet;
  std::function<void()> lost;  // the connection ended; the source retries itself
};
using SourceFactory =
    std::function<std::unique_ptr<Source>(const std::string& path, const PathConf&, SourceEvents)>;

struct PathInfo {
  std::string name;
  PathConf conf;
  bool ready = false;
  std::string sourceType;  // "publisher", "rtspSource", "rtspsSource" or "" when none
  size_t readers = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
};

class Hub {
 public:
  explicit Hub(SourceFactory factory) : factory_(std::move(factory)) {}
  ~Hub();

  // Adds a path; fails when the name is taken or invalid. A camera path that is not on demand
  // starts pulling at once.
  core::Error addPath(const std::string& name, const PathConf& conf);
  // Removes a path, ending its stream, its source, its publisher and its readers. False when
  // the path does not exist.
  bool deletePath(const std::string& name);
  std::optional<PathConf> pathConf(const std::string& name) const;
  std::vector<PathInfo> list() const;

  enum class Lookup { Ready, Pending, NotFound, NoStream };
  // Registers `reader` on the path. Ready: `*stream` is set. Pending: an on-demand source is
  // starting; streamReady follows (the caller bounds the wait and calls removeReader). NotFound
  // and NoStream: nothing is registered.
  Lookup addReader(const std::string& name, Reader* reader, std::shared_ptr<Stream>* stream);
  // Unregisters (and unsubscribes) the reader; the last reader of an on-demand path stops its
  // source. Harmless when not registered.
  void removeReader(const std::string& name, Reader* reader);

  // Starts publishing into a "publisher" path, replacing (kicking) a previous publisher.
  // Errors: kNoPath, kNotPublisherPath.
  core::Result<std::shared_ptr<Stream>> startPublishing(const std::string& name, Publisher* p,
                                                        Description d);
  // Ends the publisher's stream (readers are told it is gone). Harmless when not publishing.
  void stopPublishing(const std::string& name, Publisher* p);

  static const core::Error& kNoPath();
  static const core::Error& kNotPublisherPath();
  static const core::Error& kPathExists();

 private:
  struct Path {
    PathConf conf;
    std::unique_ptr<Source> source;
    Publisher* publisher = nullptr;
    std::shared_ptr<Stream> stream;
    std::set<Reader*> readers;
    uint64_t bytesReceived = 0;  // of streams that ended
    uint64_t bytesSent = 0;
  };

  void startSource(const std::string& name, Path& path);
  // Ends the path's stream and unregisters every reader, telling each.
  void endStream(Path& path);

  SourceFactory factory_;
  std::map<std::string, Path> paths_;
};

}  // namespace zederez::relay
