// The variable store against a model written from its rules: a sequence of writes, reads,
// renames and copies decoded from the input, on few short names so that they meet, with the
// empty name, PXD_UNDEFINED and over-long names and values among them. Every result must match
// the model's, and so must the whole table at the end. A copy is a second store assigned from
// the first, which must then hold the model's table, and is written to after, so that the next
// copy meets pairs that only it touched.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pxdvar/pxdvar.h"

namespace {

using pxd::PXD_INITIAL_VARIABLES_COUNT;
using pxd::PXD_MAX_VARIABLE_SIZE;
constexpr std::size_t KEEP = PXD_MAX_VARIABLE_SIZE - 1;  // bytes a slot keeps

struct model_store {
  std::array<std::string, PXD_INITIAL_VARIABLES_COUNT> names, values;
  bool first_write = true;

  std::size_t find(const std::string& name) const {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    return names.size();
  }
  std::string get(const std::string& name) const {
    const std::size_t k = find(name);
    return k < names.size() ? values[k] : pxd::PXD_UNDEFINED;
  }
  int set(const std::string& name, std::string value) {
    if (first_write) {
      names.fill(pxd::PXD_UNDEFINED);
      first_write = false;
    }
    const bool cut = value.size() > KEEP;
    if (cut) value.resize(KEEP);
    std::size_t k = find(name);
    if (k == names.size()) {
      k = find(pxd::PXD_UNDEFINED);
      if (k == names.size()) return -1;
      names[k] = name.substr(0, KEEP);
    }
    values[k] = value;
    return cut ? -1 : 0;
  }
  int mv(const std::string& from, const std::string& to) {
    const std::size_t k = find(from);
    if (k == names.size()) return -1;
    names[k] = to.substr(0, KEEP);
    return 0;
  }
};

class reader {
 public:
  explicit reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  unsigned char next() {
    return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A name from one or two bytes: a few special ones, else one of 200 short names.
std::string name_from(reader& in) {
  const unsigned char b = in.next();
  switch (b % 16) {
    case 0:
      return "";
    case 1:
      return pxd::PXD_UNDEFINED;
    case 2:
      return std::string(KEEP + b % 3, 'n');  // 127, 128 or 129 bytes
    default:
      return "v" + std::to_string(in.next() % 200);
  }
}

std::string value_from(reader& in) {
  const unsigned char len = in.next();
  return std::string(len, static_cast<char>('a' + len % 26));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pxd::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pxd::pxd_var_reset();
  model_store model;
  pxd::variable_store copy;
  reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  while (!in.done()) {
    switch (in.next() % 4) {
      case 0: {
        const std::string name = name_from(in);
        std::string value = value_from(in);
        std::string given = value;
        const int got = pxd::pxd_var_set(name.c_str(), given.data());
        FUZZ_CHECK(got == model.set(name, value));
        // A value too long is cut in the caller's own text.
        FUZZ_CHECK(std::strlen(given.c_str()) == (value.size() > KEEP ? KEEP : value.size()));
        break;
      }
      case 1: {
        const std::string name = name_from(in);
        FUZZ_CHECK(pxd::pxd_var_get(name.c_str()) == model.get(name));
        break;
      }
      case 2: {
        const std::string from = name_from(in), to = name_from(in);
        FUZZ_CHECK(pxd::pxd_var_mv(from.c_str(), to.c_str()) == model.mv(from, to));
        break;
      }
      default: {
        copy.assign(pxd::pxd_variables);
        for (std::size_t k = 0; k < PXD_INITIAL_VARIABLES_COUNT; ++k) {
          FUZZ_CHECK(model.names[k] == copy[2 * k]);
          FUZZ_CHECK(model.values[k] == copy[2 * k + 1]);
        }
        for (unsigned char n = in.next() % 8; n > 0; --n) {
          const std::string name = name_from(in);
          std::string value = value_from(in);
          (void)copy.set(name.c_str(), value.data());
        }
        break;
      }
    }
  }
  for (std::size_t k = 0; k < PXD_INITIAL_VARIABLES_COUNT; ++k) {
    FUZZ_CHECK(model.names[k] == pxd::pxd_variables[2 * k]);
    FUZZ_CHECK(model.values[k] == pxd::pxd_variables[2 * k + 1]);
  }
  return 0;
}
