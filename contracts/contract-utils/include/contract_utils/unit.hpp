#pragma once

namespace contract_utils {

// Value type of operations that give nothing on success.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

}  // namespace contract_utils
