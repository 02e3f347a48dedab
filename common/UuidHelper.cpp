/*
 * Makes each UUID with a generator local to the call, so threads share no generator state and need
 * no lock.
 */
#include "common/UuidHelper.h"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

std::string CreateUuidA() {
  boost::uuids::random_generator generator;
  return boost::lexical_cast<std::string>(generator());
}

std::wstring CreateUuidW() {
  boost::uuids::random_generator generator;
  return boost::lexical_cast<std::wstring>(generator());
}
