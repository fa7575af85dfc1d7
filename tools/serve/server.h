// The HTTP server of mpegidx serve (libmicrohttpd, a thread for each
// connection): its routes and what each answers.
#pragma once

#include <microhttpd.h>

#include <string>

#include "segment/segment_service.h"
#include "serve/catalog.h"
#include "serve/file_watch.h"
#include "serve/gate.h"
#include "serve/page.h"
#include "serve/player.h"
#include "serve/reply.h"
#include "thumbs/thumbnails.h"

namespace vz::tool {

class Server {
 public:
  // limits.connections: fewer when the process may not open enough files.
  Server(Catalog &catalog, Player player, GateLimits limits);
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  // Serves on listen_fd (bound and listening; the server takes it) until
  // Stop(). Throws ToolError.
  void Start(int listen_fd);
  // Ends every connection and waits for their threads.
  void Stop();

 private:
  static void OnConnection(void *cls, MHD_Connection *connection, void **socket_context,
                           MHD_ConnectionNotificationCode code);
  static void OnCompleted(void *cls, MHD_Connection *connection, void **request_cls,
                          MHD_RequestTerminationCode code);
  static MHD_Result OnRequest(void *cls, MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *upload_data,
                              size_t *upload_data_size, void **request_cls);
  // plays: the request's "plays" argument (the codecs the browser plays),
  // or null.
  Reply Answer(const char *method, const char *url, const char *plays);
  // text without the served folder's path, for an answer's body.
  std::string Public(const std::string &text) const;
  Reply Route(const std::string &path, const char *plays);
  Reply RouteRecording(const std::string &file);
  // NAME/segments.m3u8 and NAME/SEQ.ts.
  Reply RouteSegments(const std::string &name, const std::string &file, const char *plays);
  Reply Thumbnail(const ThumbnailFile &file);
  // What serve does with name's segments for a browser playing `playable`.
  Reply Handling(const std::string &name, const std::optional<std::set<std::string>> &playable);
  Reply Listing();
  Reply PlayerScript() const;

  MHD_Result Send(MHD_Connection *connection, void *request, Reply reply);

  Catalog &catalog_;
  Player player_;
  FileWatch watch_;
  Thumbnails thumbnails_;
  SegmentService segments_;
  PageFacts page_facts_;
  unsigned connection_limit_;
  ConnectionGate gate_;
  MHD_Daemon *daemon_ = nullptr;
};

}  // namespace vz::tool
