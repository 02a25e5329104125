// Fuzz target for the answers of the private MSISDN query, which come from
// whoever can send to the asking socket: the acceptance rules and the header
// reading stay inside the received bytes, and every value read keeps to its
// field's length and carries no line end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/identity/msisdn_query.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckValue(const std::string& v, size_t max) {
  Check(v.size() <= max);
  Check(v.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
  if (size > 0) memcpy(block.get(), data, size);
  SubscriberInfo out;
  const uint8_t id = size > 1 ? block[1] : 0;
  const int accepted = RadiusReadMsisdnAnswer(block.get(), size, id, out);
  Check(accepted == 0 || (size >= kMsisdnQueryMin && size < kMsisdnAnswerLimit && block[0] == 255));
  CheckValue(out.MSISDN, kRadiusMSISDNMax);
  CheckValue(out.UserName, kRadiusUserNameMax);
  CheckValue(out.SgsnMccMnc, kRadiusSgsnMccMncMax);
  CheckValue(out.SgsnAddress, kRadiusSgsnAddressMax);
  CheckValue(out.RatType, kRadiusRatTypeMax);
  CheckValue(out.Imsi, kRadiusImsiMax);
  if (accepted == 0) Check(out.MSISDN.empty() && out.UserName.empty());
  return 0;
}
