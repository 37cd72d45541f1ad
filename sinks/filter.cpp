// The filter: the one script read from standard input goes to standard
// output, converted when it has a tag to rewrite, and nothing else.

#include "platform/platform.h"
#include "scan/scan.h"
#include "sinks/sinks.h"

namespace {

// Standard output as the sink of the new text.
class OutputSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { platform::WriteBytes(bytes); }
};

class Filter : public Sink {
 public:
  explicit Filter(const Options& options) : options_(options) {}

  bool Take(FileWork& work) override {
    if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
    OutputSink out;
    if (work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0)
      WriteConverted(work, options_, out);
    else
      out.Write(work.Whole());
    return false;
  }

  int Finish() override { return 0; }

 private:
  const Options& options_;
};

}  // namespace

std::unique_ptr<Sink> MakeFilter(const Options& options) { return std::make_unique<Filter>(options); }
