#pragma once
// Another X client holding a key combination (Space with a modifier mask), as
// a desktop that took the shortcut would.
namespace mirel::test {

class OtherXClient {
 public:
  OtherXClient();
  ~OtherXClient();
  bool grab(unsigned modifiers);
  void ungrab(unsigned modifiers);

 private:
  void* display_;
};

}  // namespace mirel::test
