#pragma once
// Table-driven stored columns of the transfer request records: one row per
// record key names the member and the text form it is kept in, and the same
// row serves both reading a column back (FromRecordJson) and writing it
// (ToRecordColumns), so the two cannot drift apart.
//
// Text forms:
//   kPlain           the UTF-8 text (wide members converted)
//   kPlainKeepEmpty  as kPlain, but an empty stored text keeps the value
//   kProtected       EncryptRecordText/EncryptRecordString of the text
//   kProtectedUrl    as kProtected; on reading, a text that is not an http(s)
//                    URL empties the field
//   kProtectedJson   compact JSON text of the value (empty when it is not an
//                    object), protected
//   kProtectedBytes  Base64 of the bytes, protected
//   kDecimal         signed decimal; flags as 1 and 0, read as "not 0"
//   kUnsignedDecimal unsigned decimal (a leading "-" does not convert)
//   kTime            Boost's simple time text, "not-a-date-time" when unset
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "common/BoundedJson.h"
#include "transfer/model/RecordProtection.h"
#include "transfer/model/RecordValue.h"
#include "transfer/model/TransferBaseInfo.h"

enum class RecordForm {
  kPlain,
  kPlainKeepEmpty,
  kProtected,
  kProtectedUrl,
  kProtectedJson,
  kProtectedBytes,
  kDecimal,
  kUnsignedDecimal,
  kTime,
};

// What a numeric column whose text does not convert does.
enum class BadNumber { kThrow, kKeep, kReset };

template <class Owner>
struct RecordField {
  using Member = std::variant<std::wstring Owner::*, std::string Owner::*, bool Owner::*, int32_t Owner::*,
                              int64_t Owner::*, uint64_t Owner::*, boost::posix_time::ptime Owner::*,
                              WJsonDocument Owner::*, eDuplicationFile Owner::*, eSpecificFile Owner::*>;
  const char* key;
  RecordForm form;
  Member member;
  BadNumber onBadNumber = BadNumber::kThrow;
  int64_t resetValue = 0;
};

namespace record_field_detail {

// Unset times are written as Boost writes them ("not-a-date-time"), which its
// own time-from-string does not read back; that text means unset here.
inline boost::posix_time::ptime ToTime(const std::string& text) {
  if (text == "not-a-date-time") return boost::posix_time::ptime();
  return boost::posix_time::time_from_string(text);
}

inline void ParseJsonInto(const std::wstring& text, WJsonDocument& document) {
  ParseBoundedWJson(text, document);  // failure leaves the value null
}

// Converts a numeric column (64-bit when wide, else 32-bit; unsigned values
// travel through int64_t bit for bit) and hands the number to assign.
template <class Field, class Assign>
void ConvertNumber(const Field& field, const std::string& value, bool wide, Assign assign) {
  int64_t number = 0;
  try {
    if (field.form == RecordForm::kUnsignedDecimal) {
      number = static_cast<int64_t>(record_value::ToUint64(value));
    } else {
      number = wide ? boost::lexical_cast<int64_t>(value) : boost::lexical_cast<int32_t>(value);
    }
  } catch (const boost::bad_lexical_cast&) {
    if (field.onBadNumber == BadNumber::kThrow) throw;
    if (field.onBadNumber == BadNumber::kKeep) return;
    number = field.resetValue;
  }
  assign(number);
}

}  // namespace record_field_detail

// Applies one stored column to owner when key is in the table; false when it
// is not a key of the table. Throws as FromRecordJson documents.
template <class Owner, size_t N>
bool ReadRecordField(const RecordField<Owner> (&table)[N], Owner& owner, const std::string& key,
                     const std::string& value) {
  namespace d = record_field_detail;
  for (const auto& field : table) {
    if (key != field.key) continue;
    const std::string& id = owner.transferId;
    std::visit(
        [&](auto member) {
          auto& target = owner.*member;
          using T = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::wstring>) {
            if (field.form == RecordForm::kPlain) {
              target = Utf8ToWide(value);
            } else {
              target = value.empty() ? std::wstring() : DecryptRecordText(id, value);
              if (field.form == RecordForm::kProtectedUrl && !CTransferBaseInfo::IsHttpUrl(target)) target.clear();
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (field.form == RecordForm::kPlain) {
              target = value;
            } else if (field.form == RecordForm::kPlainKeepEmpty) {
              if (!value.empty()) target = value;
            } else if (field.form == RecordForm::kProtectedBytes) {
              target = value.empty() ? std::string() : Base64Decode(DecryptRecordString(id, value));
            } else {
              target = value.empty() ? std::string() : DecryptRecordString(id, value);
            }
          } else if constexpr (std::is_same_v<T, WJsonDocument>) {
            d::ParseJsonInto(value.empty() ? std::wstring() : DecryptRecordText(id, value), target);
          } else if constexpr (std::is_same_v<T, boost::posix_time::ptime>) {
            if (!value.empty()) target = d::ToTime(value);
          } else {
            d::ConvertNumber(field, value, std::is_same_v<T, int64_t>, [&target](int64_t n) {
              if constexpr (std::is_same_v<T, bool>) {
                target = n != 0;
              } else {
                target = static_cast<T>(n);
              }
            });
          }
        },
        field.member);
    return true;
  }
  return false;
}

// Appends every column of the table with its stored text.
template <class Owner, size_t N>
void WriteRecordFields(const RecordField<Owner> (&table)[N], const Owner& owner, RecordColumns& columns) {
  for (const auto& field : table) {
    const std::string& id = owner.transferId;
    std::string text;
    std::visit(
        [&](auto member) {
          const auto& source = owner.*member;
          using T = std::decay_t<decltype(source)>;
          if constexpr (std::is_same_v<T, std::wstring>) {
            text = field.form == RecordForm::kPlain ? WideToUtf8(source) : EncryptRecordText(id, source);
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (field.form == RecordForm::kPlain || field.form == RecordForm::kPlainKeepEmpty) {
              text = source;
            } else if (field.form == RecordForm::kProtectedBytes) {
              text = source.empty() ? std::string() : EncryptRecordString(id, Base64Encode(source));
            } else {
              text = EncryptRecordString(id, source);
            }
          } else if constexpr (std::is_same_v<T, WJsonDocument>) {
            text = source.IsObject() ? EncryptRecordText(id, WJsonToText(source)) : std::string();
          } else if constexpr (std::is_same_v<T, boost::posix_time::ptime>) {
            text = boost::posix_time::to_simple_string(source);
          } else if constexpr (std::is_same_v<T, bool>) {
            text = source ? "1" : "0";
          } else {
            text = std::to_string(static_cast<std::conditional_t<std::is_same_v<T, uint64_t>, uint64_t, int64_t>>(source));
          }
        },
        field.member);
    columns.emplace_back(field.key, std::move(text));
  }
}
