// A RapidJSON output stream that appends to a std::string, so a record's
// JSON text is written straight into the caller's string without an
// intermediate buffer:
//
//   std::string text;
//   JsonStringStream os(text);
//   rapidjson::Writer<JsonStringStream> w(os);
//   w.StartObject(); ... w.EndObject();
#ifndef QORVANE_MESSAGE_JSONSTRINGSTREAM_H
#define QORVANE_MESSAGE_JSONSTRINGSTREAM_H

#include <string>

namespace vyx_service {

class JsonStringStream {
  public:
    typedef char Ch;
    explicit JsonStringStream(std::string& out) : m_out(out) {}
    void Put(Ch c) { m_out.push_back(c); }
    void Flush() {}

  private:
    std::string& m_out;  // not owned; outlives the stream
};

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_JSONSTRINGSTREAM_H
