// The process-wide segmenter: created lazily from the built-in dictionary, replaced under
// the write lock by set_jieba_dict_dir.
#include "index/fulltext/shared_segmenter.h"

#include "util/fs.h"

namespace nimb {

void SharedSegmenter::cut(std::string_view text, std::vector<std::string_view>* out) {
  std::shared_lock read(mu_);
  if (segmenter_ == nullptr) {
    read.unlock();
    {
      std::unique_lock write(mu_);
      if (segmenter_ == nullptr) segmenter_ = std::make_unique<Segmenter>(Segmenter::builtin());
    }
    read.lock();
  }
  segmenter_->cut(text, out);
}

Status SharedSegmenter::set_dict_dir(std::string_view dir) {
  const std::string path = fs::join(std::string(dir), "dict.txt");
  Result<std::string> text = fs::read_file(path);
  if (!text.ok()) {
    return NimbError::invalid_argument("cannot open jieba dict at " + path + ": " +
                                       text.error().message);
  }
  // Built without any lock: cuts go on with the current segmenter meanwhile.
  auto segmenter = std::make_unique<Segmenter>();
  Status loaded = segmenter->load(*text);
  if (!loaded.ok()) {
    return NimbError::invalid_argument("failed to load jieba dict: " + loaded.error().message);
  }
  {
    std::lock_guard lock(dir_mu_);
    dir_ = std::string(dir);
  }
  std::unique_lock write(mu_);
  segmenter_.swap(segmenter);
  write.unlock();
  // The old segmenter is freed here, outside the lock.
  return Status::OK();
}

std::optional<std::string> SharedSegmenter::dict_dir() const {
  std::lock_guard lock(dir_mu_);
  return dir_;
}

SharedSegmenter& process_segmenter() {
  // Never destroyed: tokenizations may run during static destruction of other objects.
  static SharedSegmenter* instance = new SharedSegmenter();
  return *instance;
}

Status set_jieba_dict_dir(std::string_view dir) { return process_segmenter().set_dict_dir(dir); }

std::optional<std::string> get_jieba_dict_dir() { return process_segmenter().dict_dir(); }

}  // namespace nimb
