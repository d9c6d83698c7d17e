// What the exporter's YAML readers share (the configuration, file_sd files, the web
// configuration): a fault raised at a node's place, and its "FILE:LINE:COLUMN: what".
#ifndef ECHOROUND_EXPORTER_CONFIG_YAML_READ_H_
#define ECHOROUND_EXPORTER_CONFIG_YAML_READ_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

namespace echoround::exporter {

// A fault in a file, at a node's position. Thrown by yamlFail() inside a reader and
// caught by readYaml(); it never leaves the reader.
struct YamlFault {
  YAML::Mark mark;
  std::string what;
};

[[noreturn]] inline void yamlFail(const YAML::Node& node, std::string what) {
  throw YamlFault{node.Mark(), std::move(what)};
}

// A scalar's text; the fault "PATH: expected WANT" where |node| is no scalar.
inline std::string yamlScalar(const YAML::Node& node, const std::string& path, const char* want) {
  if (!node.IsScalar()) yamlFail(node, path + ": expected " + want);
  return node.Scalar();
}

// "FILE:LINE:COLUMN", both counted from 1; a node without a place is at 1:1.
inline std::string yamlPosition(std::string_view fileName, const YAML::Mark& mark) {
  const int line = mark.line >= 0 ? mark.line + 1 : 1;
  const int column = mark.column >= 0 ? mark.column + 1 : 1;
  return std::string(fileName) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// |read| applied to the document |yaml|. A fault (yamlFail(), or yaml-cpp's own) gives
// null with |err| set to "FILE:LINE:COLUMN: what" ("...: yaml: what" for yaml-cpp's).
template <typename T, typename Read>
std::optional<T> readYaml(std::string_view yaml, std::string_view fileName, std::string* err,
                          Read read) {
  try {
    return read(YAML::Load(std::string(yaml)));
  } catch (const YamlFault& f) {
    *err = yamlPosition(fileName, f.mark) + ": " + f.what;
  } catch (const YAML::Exception& e) {
    *err = yamlPosition(fileName, e.mark) + ": yaml: " + e.msg;
  }
  return std::nullopt;
}

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_CONFIG_YAML_READ_H_
