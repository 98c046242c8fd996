#include "rtp/RTPSources.h"

#include "rtp/RTPSourceData.h"

namespace rtp {

RTPSources::RTPSources() : cursor_(table_.end()) {}
RTPSources::~RTPSources() = default;

RTPSourceData *RTPSources::Get(uint32_t ssrc) const {
  const auto it = table_.find(ssrc);
  return it == table_.end() ? nullptr : it->second.get();
}

bool RTPSources::GotoFirstSource() {
  cursor_ = table_.begin();
  return cursor_ != table_.end();
}

bool RTPSources::GotoNextSource() {
  if (cursor_ == table_.end()) {
    return false;
  }
  ++cursor_;
  return cursor_ != table_.end();
}

bool RTPSources::SkipToData() {
  while (cursor_ != table_.end() && !cursor_->second->HasData()) {
    ++cursor_;
  }
  return cursor_ != table_.end();
}

bool RTPSources::GotoFirstSourceWithData() {
  cursor_ = table_.begin();
  return SkipToData();
}

bool RTPSources::GotoNextSourceWithData() {
  if (cursor_ == table_.end()) {
    return false;
  }
  ++cursor_;
  return SkipToData();
}

RTPSourceData *RTPSources::GetCurrentSourceInfo() const {
  return cursor_ == table_.end() ? nullptr : cursor_->second.get();
}

RTPSourceData *RTPSources::Create(uint32_t ssrc) {
  auto data = std::make_unique<RTPSourceData>(ssrc);
  RTPSourceData *result = data.get();
  table_.emplace(ssrc, std::move(data));
  cursor_ = table_.end();
  return result;
}

void RTPSources::Remove(uint32_t ssrc) {
  table_.erase(ssrc);
  cursor_ = table_.end();
}

void RTPSources::Clear() {
  table_.clear();
  cursor_ = table_.end();
}

} // namespace rtp
