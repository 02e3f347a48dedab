#pragma once
// The framework's helper object. The process entry and the service main each
// keep one for their whole run; it holds nothing and does nothing itself.
class CServiceUtility {
 public:
  CServiceUtility() = default;
  virtual ~CServiceUtility();
};
