/*
 * Looks the stream up by name and creates it only when the server answers that it is not found.
 * Any other failure, or a failed creation, is logged and returned as false, after which the
 * publisher pauses and asks again.
 */
#include "nats/stream.h"

#include <cstdint>
#include <string>

#include "logging.h"

namespace kestrelix::nats {

bool ensure_stream(jsCtx* js, const config::NatsSettings& settings) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  if (s == NATS_NOT_FOUND) {
    const std::string subjects = settings.subject_prefix + ".>";
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    // The config only points into `settings` and `subjects`, so both must outlive the js_AddStream
    // call.
    cfg.Name = settings.stream.c_str();
    cfg.Subjects = subject_list;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // Nanoseconds, widened before multiplying so the product is computed in 64 bits: 120 seconds
    // gives 120000000000.
    cfg.Duplicates = static_cast<std::int64_t>(settings.duplicate_window_secs) * 1'000'000'000;
    s = js_AddStream(&info, js, &cfg, nullptr, &code);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(info);
      KX_LOG_INFO(log::kNats, "NATS stream created", log::str("stream", settings.stream),
                  log::str("subjects", subjects));
      return true;
    }
  }
  KX_LOG_WARN(log::kNats, "NATS stream not ready", log::str("stream", settings.stream),
              log::display("err", natsStatus_GetText(s)));
  return false;
}

}  // namespace kestrelix::nats
