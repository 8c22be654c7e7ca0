// Start-up step 9: the library logger "QUARN".
#include "core/log.h"
#include "core/registry.h"

namespace quarn {
namespace {

// The milliseconds are zero-padded to five digits, so 42 ms prints as 00042 after the dot.
constexpr const char* kDefaultFmt = "%(asctime)s.%(msecs)05d: %(name)s %(levelname)s: %(message)s";
constexpr const char* kDefaultDatefmt = "%Y-%m-%d %H:%M:%S";

// Fetches the module's logger on each call, so it works only once register_logging has bound that
// attribute. The message goes in as the sole argument, and logging skips % formatting when no
// arguments follow, so text such as "50%" comes through unchanged.
void log_at(const char* level, const std::string& message) { mod_attr("logger").attr(level)(message); }

}  // namespace

void log_debug(const std::string& message) { log_at("debug", message); }
void log_info(const std::string& message) { log_at("info", message); }
void log_warning(const std::string& message) { log_at("warning", message); }

void register_logging(py::module_& m) {
  py::module_ logging = py::module_::import("logging");
  py::module_ os = py::module_::import("os");
  (void)os;

  const std::string grey = "\x1b[38;20m", yellow = "\x1b[33;20m", red = "\x1b[31;20m", bold_red = "\x1b[31;1m",
                    reset = "\x1b[0m";
  // Keys are logging's numeric levels, 10 for DEBUG up to 50 for CRITICAL. Each value wraps the
  // same layout in a colour code and a reset, so the colour ends with the record.
  py::dict formats;
  formats[py::int_(10)] = grey + kDefaultFmt + reset;
  formats[py::int_(20)] = grey + kDefaultFmt + reset;
  formats[py::int_(30)] = yellow + kDefaultFmt + reset;
  formats[py::int_(40)] = red + kDefaultFmt + reset;
  formats[py::int_(50)] = bold_red + kDefaultFmt + reset;

  ClassBuilder("ColorFormatter", {logging.attr("Formatter")})
      .attr("grey", py::str(grey))
      .attr("yellow", py::str(yellow))
      .attr("red", py::str(red))
      .attr("bold_red", py::str(bold_red))
      .attr("reset", py::str(reset))
      .attr("default_fmt", py::str(kDefaultFmt))
      .attr("default_datefmt", py::str(kDefaultDatefmt))
      .attr("FORMATS", formats)
      .def_init([](py::object self, py::args, py::kwargs) {
        py::module_ logging = py::module_::import("logging");
        logging.attr("Formatter").attr("__init__")(self, self.attr("default_fmt"), self.attr("default_datefmt"));
        py::dict formatters;
        // FORMATS is read through self, so a subclass may override it. One Formatter is built per
        // level here, and format() then only has to pick one.
        for (auto item : self.attr("FORMATS").cast<py::dict>()) {
          formatters[item.first] = logging.attr("Formatter")(item.second);
        }
        self.attr("formatters") = formatters;
      })
      .def_flex("format", {{"self"}, {"record"}},
                [](Bound& a) {
                  py::dict formatters = a[0].attr("formatters");
                  py::object level = a[1].attr("levelno");
                  // A level with no entry of its own, such as 25, falls back to the formatter for
                  // 20.
                  py::object formatter = formatters.contains(level) ? formatters[level] : formatters[py::int_(20)];
                  return formatter.attr("format")(a[1]);
                })
      .build();

  m.attr("get_logger") = flex_function("get_logger", {{"name"}}, [](Bound& a) {
    py::module_ logging = py::module_::import("logging");
    py::object logger = logging.attr("getLogger")(a[0]);
    py::object handler = logging.attr("StreamHandler")(py::module_::import("sys").attr("stderr"));
    py::object formatter = mod_attr("ColorFormatter")();
    handler.attr("setFormatter")(formatter);
    logger.attr("addHandler")(handler);
    // The environment is read once, when the logger is set up, so changing the variable later does
    // not move this logger's level.
    logger.attr("setLevel")(py::module_::import("os").attr("environ").attr("get")("QUARN_LOG_LEVEL", "INFO"));
    return logger;
  });
  // Must come after ColorFormatter is built, because get_logger finds that class through its
  // module attribute.
  m.attr("logger") = m.attr("get_logger")("QUARN");
}

}  // namespace quarn
