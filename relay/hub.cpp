/*
 * Keeps the table of paths and links whoever supplies a path's packets, a publisher or a camera
 * source, with its readers. A stream begins in startPublishing() or with a source's ready event,
 * passes each packet straight on to its subscribers, and ends in endStream(), which also tells the
 * registered readers. Readers and publishers are plain pointers the hub does not own, so they must
 * be taken out with removeReader() or stopPublishing() before they are destroyed. Nothing here
 * locks, so calls must not overlap between threads.
 */
#include "relay/hub.h"

namespace zederez::relay {

void Stream::write(const Packet& p) {
  // A holder of the shared pointer may still write after endStream(); such packets are neither
  // counted nor delivered.
  if (ended_) return;
  bytesIn_ += p.data->size();
  for (Reader* r : subscribers_) {
    r->packet(p);
    // Counted per subscriber: 1000 bytes to three readers add 1000 in and 3000 out.
    bytesOut_ += p.data->size();
  }
}

const core::Error& Hub::kNoPath() {
  static const core::Error e = core::Error::New("path not found");
  return e;
}
const core::Error& Hub::kNotPublisherPath() {
  static const core::Error e = core::Error::New("path is not a publisher path");
  return e;
}
const core::Error& Hub::kPathExists() {
  static const core::Error e = core::Error::New("path already exists");
  return e;
}

Hub::~Hub() {
  // Sources first: their destructors must not find a half-torn hub.
  for (auto& [name, path] : paths_) path.source.reset();
}

// All checks come before the entry is created, so a refused path leaves the table unchanged. An
// on-demand camera is not started here but by the first addReader().
core::Error Hub::addPath(const std::string& name, const PathConf& conf) {
  if (!validPathName(name)) return core::Error::New("invalid path name");
  ZCHECK(validatePathConf(conf));
  if (paths_.count(name)) return kPathExists();
  Path& path = paths_[name];
  path.conf = conf;
  if (!conf.isPublisher() && !conf.sourceOnDemand) startSource(name, path);
  return {};
}

void Hub::startSource(const std::string& name, Path& path) {
  SourceEvents ev;
  // The callbacks capture the name and look the path up on each event, since a captured Path
  // reference would dangle once the path is deleted.
  ev.ready = [this, name](Description d) {
    auto it = paths_.find(name);
    if (it == paths_.end()) return;
    Path& p = it->second;
    if (p.stream) endStream(p);  // a stale stream never mixes with the new one
    p.stream = std::make_shared<Stream>(std::move(d));
    // streamReady() may add or remove readers, so the loop walks a copy and asks the live set
    // before each call whether the reader is still registered.
    auto readers = p.readers;
    for (Reader* r : readers) {
      if (p.readers.count(r)) r->streamReady(p.stream);
    }
  };
  ev.packet = [this, name](const Packet& pkt) {
    auto it = paths_.find(name);
    if (it != paths_.end() && it->second.stream) it->second.stream->write(pkt);
  };
  ev.lost = [this, name] {
    auto it = paths_.find(name);
    if (it == paths_.end() || !it->second.stream) return;
    Path& p = it->second;
    // Readers of an on-demand path that lose the stream leave; the source keeps only while
    // someone is registered, and endStream unregisters everyone.
    endStream(p);
    if (p.conf.sourceOnDemand && p.readers.empty()) p.source.reset();
  };
  path.source = factory_(name, path.conf, std::move(ev));
}

void Hub::endStream(Path& path) {
  if (path.stream) {
    path.stream->ended_ = true;
    // Saved before the stream is dropped, so the totals in list() carry on across streams.
    path.bytesReceived += path.stream->bytesIn();
    path.bytesSent += path.stream->bytesOut();
    path.stream->subscribers_.clear();
    path.stream.reset();
  }
  // The set is emptied before anyone is told: a reader may then call removeReader() or register
  // again from streamGone() without disturbing this loop.
  auto readers = std::move(path.readers);
  path.readers.clear();
  for (Reader* r : readers) r->streamGone();
}

bool Hub::deletePath(const std::string& name) {
  auto it = paths_.find(name);
  if (it == paths_.end()) return false;
  Path& p = it->second;
  p.source.reset();
  if (p.publisher) {
    Publisher* pub = p.publisher;
    // Cleared before kicked(), so a stopPublishing() made from inside it no longer matches and
    // returns at once.
    p.publisher = nullptr;
    pub->kicked();
  }
  endStream(p);
  paths_.erase(it);
  return true;
}

std::optional<PathConf> Hub::pathConf(const std::string& name) const {
  auto it = paths_.find(name);
  if (it == paths_.end()) return std::nullopt;
  return it->second.conf;
}

std::vector<PathInfo> Hub::list() const {
  std::vector<PathInfo> out;
  for (const auto& [name, p] : paths_) {
    PathInfo info;
    info.name = name;
    info.conf = p.conf;
    info.ready = p.stream != nullptr;
    if (p.publisher) {
      info.sourceType = "rtspSession";
    } else if (p.source && p.stream) {
      info.sourceType = p.conf.source.rfind("rtsps:", 0) == 0 ? "rtspsSource" : "rtspSource";
    }
    info.readers = p.readers.size();
    info.bytesReceived = p.bytesReceived + (p.stream ? p.stream->bytesIn() : 0);
    info.bytesSent = p.bytesSent + (p.stream ? p.stream->bytesOut() : 0);
    out.push_back(std::move(info));
  }
  return out;
}

// Ready fills *stream; Pending leaves it alone and streamReady() delivers the stream later. Only
// these two register the reader, so NotFound and NoStream need no removeReader().
Hub::Lookup Hub::addReader(const std::string& name, Reader* reader,
                           std::shared_ptr<Stream>* stream) {
  auto it = paths_.find(name);
  if (it == paths_.end()) return Lookup::NotFound;
  Path& p = it->second;
  if (p.stream) {
    p.readers.insert(reader);
    *stream = p.stream;
    return Lookup::Ready;
  }
  if (!p.conf.sourceOnDemand) return Lookup::NoStream;
  // Registered before the source starts, so that even an immediate ready event finds this reader.
  // Later readers join the source already starting.
  p.readers.insert(reader);
  if (!p.source) startSource(name, p);
  return Lookup::Pending;
}

void Hub::removeReader(const std::string& name, Reader* reader) {
  auto it = paths_.find(name);
  if (it == paths_.end()) return;
  Path& p = it->second;
  if (p.stream) p.stream->unsubscribe(reader);
  // An unregistered reader stops here, so a repeated call cannot close a source.
  if (!p.readers.erase(reader)) return;
  if (p.conf.sourceOnDemand && p.readers.empty()) {
    // Nobody watches: close the camera connection until the next reader comes.
    p.source.reset();
    endStream(p);
  }
}

core::Result<std::shared_ptr<Stream>> Hub::startPublishing(const std::string& name, Publisher* pub,
                                                           Description d) {
  auto it = paths_.find(name);
  if (it == paths_.end()) return kNoPath();
  Path& p = it->second;
  if (!p.conf.isPublisher()) return kNotPublisherPath();
  // A different publisher is displaced; the same one starting again is not kicked but gets a new
  // stream. Either way endStream() drops the old stream's readers, who must register again.
  if (p.publisher && p.publisher != pub) {
    Publisher* old = p.publisher;
    p.publisher = nullptr;
    old->kicked();
  }
  endStream(p);
  p.publisher = pub;
  p.stream = std::make_shared<Stream>(std::move(d));
  return p.stream;
}

void Hub::stopPublishing(const std::string& name, Publisher* pub) {
  auto it = paths_.find(name);
  // Only the current publisher can end the stream, so a late call from a displaced one does not
  // cut off its successor.
  if (it == paths_.end() || it->second.publisher != pub) return;
  it->second.publisher = nullptr;
  endStream(it->second);
}

}  // namespace zederez::relay
