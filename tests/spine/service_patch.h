// Replaces one member of a table of function pointers (the boot services, a
// PCI I/O instance) for the life of the object and puts the original back.
// Both driver forms call through the same tables, so a patch sees the calls
// of the linked driver and of the image alike.
#pragma once

namespace spinetest {

template <typename Fn>
class MemberPatch {
 public:
  MemberPatch(Fn *slot, Fn replacement) : slot_(slot), original_(*slot) { *slot_ = replacement; }
  ~MemberPatch() { *slot_ = original_; }
  MemberPatch(const MemberPatch &) = delete;
  MemberPatch &operator=(const MemberPatch &) = delete;

  Fn original() const { return original_; }

 private:
  Fn *slot_;
  Fn original_;
};

}  // namespace spinetest
