// Links the run does not follow, as each mode reports them.

#include "sinks/sinks.h"
#include "platform/platform.h"

namespace {

class NotFollowedReport : public Consumer {
 public:
  NotFollowedReport(const Options& options, Consumer& consumer) : options_(options), consumer_(consumer) {}

  bool Take(FileWork& work) override {
    // A check or a diff lists it among the files it could not read; a
    // rewrite or a restore names it and goes on.
    const bool lists = options_.Mode == RunMode::Check || options_.Mode == RunMode::Diff;
    if (work.Entry.From != Origin::NotFollowed || work.Kind != WorkKind::Failed || lists)
      return consumer_.Take(work);
    platform::FlushOutput();
    platform::WriteErrorLine(work.Entry.Path + ": " + work.Entry.Failure);
    return false;
  }

  int Finish() override { return consumer_.Finish(); }

 private:
  const Options& options_;
  Consumer& consumer_;
};

}  // namespace

std::unique_ptr<Consumer> ReportingNotFollowed(const Options& options, Consumer& consumer) {
  return std::make_unique<NotFollowedReport>(options, consumer);
}
