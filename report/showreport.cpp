/*
 * Prints the daily report locally instead of posting it. The command line picks JSON, form body,
 * indented JSON or the endpoint. The panel database is then read read-only as its controlling
 * user, and the output comes from the same encoders as the daily job. prettyJson reindents compact
 * JSON by tracking only string state and nesting depth, without parsing values.
 */
#include "report/showreport.h"

#include "agent/identity.h"
#include "agent/io.h"
#include "report/report.h"
#include "report/senddata.h"

namespace hrb {

namespace {

constexpr char kUsage[] =
    "Usage: hrb-agent-report [--form | --pretty | --endpoint]\n"
    "Prints the daily usage report that hrb-agent would post, without posting it.\n"
    "  (none)      the JSON text exactly as posted, then a line feed\n"
    "  --form      the request body exactly as posted (payload=...), then a line feed\n"
    "  --pretty    the same JSON indented for reading\n"
    "  --endpoint  the URL that the report is posted to\n"
    "  -h, --help  this text\n";

enum class Output { Json, Form, Pretty, Endpoint };

}  // namespace

std::string prettyJson(const std::string& compact) {
  std::string out;
  int depth = 0;
  auto newline = [&] { out += '\n' + std::string(2 * static_cast<size_t>(depth), ' '); };
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // A backslash copies the next byte too, so an escaped quote inside a string does not end it.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Example: {"a":[]} becomes {, then a line with two blanks and "a": [], then } on a line of
    // its own.
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or list stays on its line.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int showReportMain(const std::vector<std::string>& args) {
  Output output = Output::Json;
  int chosen = 0;
  for (const std::string& arg : args) {
    // Help ends the run at once with status 0, even after other options; an unknown argument
    // before it still returns 2 first.
    if (arg == "-h" || arg == "--help") {
      writeAll(1, kUsage);
      return 0;
    }
    if (arg == "--form") {
      output = Output::Form;
    } else if (arg == "--pretty") {
      output = Output::Pretty;
    } else if (arg == "--endpoint") {
      output = Output::Endpoint;
    } else {
      writeAll(2, "hrb-agent-report: unknown argument \"" + arg + "\"\n" + kUsage);
      return 2;
    }
    // Repeats count too, so --form --form is refused like two different options.
    ++chosen;
  }
  if (chosen > 1) {
    writeAll(2, std::string("hrb-agent-report: give at most one option\n") + kUsage);
    return 2;
  }
  // The endpoint needs no database and no change of user.
  if (output == Output::Endpoint) {
    writeAll(1, std::string(kReportEndpoint) + "\n");
    return 0;
  }
  // Run by root, it reads the panel's database as the agent does: as the
  // user who controls it.
  const ReportEnv env = ReportEnv::standard();
  if (Result<Identity> who = becomeDatabaseController(env.databasePath); !who.ok()) {
    writeAll(2, who.error() + "\n");
    return 1;
  }
  // The same collection as the daily job, without its random wait, on a
  // connection that can neither write nor create the panel's file.
  Result<Data> data = collectReport(env, DB::Access::ReadOnly);
  if (!data.ok()) {
    writeAll(2, data.error() + "\n");
    return 1;
  }
  // The report is encoded once, and the form and pretty outputs both derive from this text, so the
  // form body equals the daily job's encodeForm(encodeReport(...)).
  const std::string json = encodeReport(data.value());
  const std::string text = output == Output::Form     ? encodeForm(json)
                           : output == Output::Pretty ? prettyJson(json)
                                                      : json;
  // A failed write to standard output gives exit status 1.
  return writeAll(1, text + "\n") == 0 ? 0 : 1;
}

}  // namespace hrb
