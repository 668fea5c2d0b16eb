// The process-wide segmenter behind the "jieba" tokenizers, and the directory its
// dictionary was loaded from; swapped as a whole when another dictionary is chosen.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "index/fulltext/segmenter.h"
#include "model/error.h"

namespace nimb {

class SharedSegmenter {
 public:
  // Cuts text with the current segmenter (see Segmenter::cut) under the read lock. The
  // first use creates the built-in segmenter unless a dictionary was chosen before.
  void cut(std::string_view text, std::vector<std::string_view>* out);

  // Loads dir/dict.txt into a new, empty segmenter, then records dir and makes the new
  // segmenter current for all later cuts. Errors (InvalidArgument) "cannot open jieba dict
  // at {path}: {os error}" and "failed to load jieba dict: {loader error}" change nothing.
  Status set_dict_dir(std::string_view dir);

  // The directory recorded by the last successful set_dict_dir; none while the built-in
  // dictionary is in use.
  std::optional<std::string> dict_dir() const;

 private:
  std::shared_mutex mu_;                  // guards segmenter_
  std::unique_ptr<Segmenter> segmenter_;  // null until first needed
  mutable std::mutex dir_mu_;             // guards dir_
  std::optional<std::string> dir_;
};

// The one instance of the process.
SharedSegmenter& process_segmenter();

// process_segmenter().set_dict_dir(dir) and .dict_dir().
Status set_jieba_dict_dir(std::string_view dir);
std::optional<std::string> get_jieba_dict_dir();

}  // namespace nimb
