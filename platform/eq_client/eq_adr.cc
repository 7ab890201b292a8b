// Property addresses: FACILITY/DEVICE/LOCATION/PROPERTY.
#include "eq_client.h"

EqAdr::EqAdr() {}

void EqAdr::adr(const std::string& text) {
  fac_.clear();
  dev_.clear();
  loc_.clear();
  prop_.clear();
  text_ = text;
  // The property keeps any further slashes: it is everything after the third.
  std::string* part[3] = {&fac_, &dev_, &loc_};
  size_t pos = 0;
  for (int i = 0; i < 3; i++) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) {
      part[i]->assign(text, pos, std::string::npos);
      return;
    }
    part[i]->assign(text, pos, slash - pos);
    pos = slash + 1;
  }
  prop_.assign(text, pos, std::string::npos);
}

std::string EqAdr::text() const { return text_; }
