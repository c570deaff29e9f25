// Answers to a question whose answer never changes (a locale tag's canonical form, a schema's
// compiled form), kept for every thread under the question's text. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace llmharness {

template <typename Answer>
class KeptAnswers {
 public:
  // Keeps the first limit questions only, since a question may come from a model's output.
  explicit KeptAnswers(std::size_t limit) : limit_(limit) {}

  // The kept answer to question, else answer() computed outside the lock and kept.
  template <typename Compute>
  Answer Get(std::string question, Compute&& answer) {
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(question); it != kept_.end()) return it->second;
    }
    Answer out = std::forward<Compute>(answer)();
    std::lock_guard lock(mu_);
    if (kept_.size() < limit_) kept_.emplace(std::move(question), out);
    return out;
  }

 private:
  // Constant after construction.
  const std::size_t limit_;

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Answer> kept_;
};

}  // namespace llmharness
