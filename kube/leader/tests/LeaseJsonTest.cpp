/*
 * Tests the JSON form of a Lease and of the election record. EncodeLease writes members in a fixed
 * order and leaves out empty ones. DecodeLease keeps members it does not model, so a
 * read-modify-write passes them back unchanged, and it refuses wrong JSON types. SerializeRecord
 * changes with every record field. The file also tests the host:port join and path-segment
 * escaping used to build request URLs.
 */
#include "lease.h"
#include "leaselock.h"
#include "restconfig.h"

#include <gtest/gtest.h>

namespace {

using namespace kubeleader;

TEST(LeaseJson, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  lease object;
  object.Metadata.Name = "lock";
  // With only a name set, the output is just metadata.name and an empty spec. kind, apiVersion,
  // namespace and resourceVersion are left out while empty.
  EXPECT_EQ(EncodeLease(object), R"({"metadata":{"name":"lock"},"spec":{}})");

  object.Kind = "Lease";
  object.APIVersion = "coordination.k8s.io/v1";
  object.Metadata.Namespace = "media";
  object.Metadata.ResourceVersion = "42";
  leaderElectionRecord record;
  record.HolderIdentity = "10.0.0.5";
  record.LeaseDurationSeconds = 3;
  // The 123456 extra microseconds show up below as the fraction ".123456".
  record.AcquireTime = 1797197674LL * 1000000 + 123456;
  record.RenewTime = 1797197675LL * 1000000;
  record.LeaderTransitions = 7;
  object.Spec = recordToSpec(record);
  // The order is kind, apiVersion, metadata, spec; inside spec it is holderIdentity,
  // leaseDurationSeconds, acquireTime, renewTime, leaseTransitions.
  EXPECT_EQ(EncodeLease(object),
            R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":"lock",)"
            R"("namespace":"media","resourceVersion":"42"},"spec":{"holderIdentity":"10.0.0.5",)"
            R"("leaseDurationSeconds":3,"acquireTime":"2026-12-13T21:34:34.123456Z",)"
            R"("renewTime":"2026-12-13T21:34:35.000000Z","leaseTransitions":7}})");

  // A released Lease keeps an empty holder member.
  object.Spec = recordToSpec(leaderElectionRecord{"", 1, kZeroTime, kZeroTime, 7});
  // kZeroTime is written as a year-1 time rather than left out.
  EXPECT_NE(EncodeLease(object).find(R"("holderIdentity":"","leaseDurationSeconds":1,)"
                                     R"("acquireTime":"0001-01-01T00:00:00.000000Z")"),
            std::string::npos);
}

TEST(LeaseJson, ReadsWhatItNamesAndKeepsWhatOthersPutOnTheLease) {
  // The answer mixes metadata the client does not model, a null duration, an unparsable renewTime,
  // a time with an offset, an unknown spec member and a status object.
  const std::string answer =
      R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":"lock",)"
      R"("namespace":"media","uid":"u-1","resourceVersion":"9","labels":{"app":"rtp"},)"
      R"("annotations":{"a":"b"},"ownerReferences":[{"name":"o"}],"finalizers":["f"]},)"
      R"("spec":{"holderIdentity":"x","leaseDurationSeconds":null,"renewTime":"bad",)"
      R"("acquireTime":"2026-12-13T23:34:34+02:00","future":1},"status":{}})";
  lease object;
  // None of these make decoding fail; only the wrong types in RefusesWrongTypes do.
  ASSERT_TRUE(DecodeLease(answer, object).ok());
  EXPECT_EQ(object.Metadata.ResourceVersion, "9");
  // A null duration decodes as absent, which specToRecord then turns into 0.
  EXPECT_FALSE(object.Spec.LeaseDurationSeconds);
  const leaderElectionRecord record = specToRecord(object.Spec);
  EXPECT_EQ(record.HolderIdentity, "x");
  EXPECT_EQ(record.LeaseDurationSeconds, 0);
  EXPECT_EQ(record.RenewTime, kZeroTime); // does not parse
  // The +02:00 offset is applied: 23:34:34+02:00 is the same instant as 21:34:34Z.
  EXPECT_EQ(record.AcquireTime, 1797197674LL * 1000000);
  EXPECT_EQ(record.LeaderTransitions, 0); // absent
  // Written back, the metadata others put on the Lease is there unchanged, the top-level
  // members of the answer's own (status) are not.
  const std::string written = EncodeLease(object);
  // The metadata members the client knows come first in their fixed order, which moves
  // resourceVersion ahead of uid. The others follow in the order they were read. In spec, the
  // times keep their original text ("bad", the offset form) and the unknown "future" comes after
  // them.
  EXPECT_EQ(written.substr(0, written.find("\"acquireTime\"")),
            R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":"lock",)"
            R"("namespace":"media","resourceVersion":"9","uid":"u-1","labels":{"app":"rtp"},)"
            R"("annotations":{"a":"b"},"ownerReferences":[{"name":"o"}],"finalizers":["f"]},)"
            R"("spec":{"holderIdentity":"x",)");
  // So are the members a newer server puts in "spec", after the ones this client writes.
  EXPECT_EQ(written.substr(written.find("\"acquireTime\"")),
            R"("acquireTime":"2026-12-13T23:34:34+02:00","renewTime":"bad","future":1}})");
}

TEST(LeaseJson, RefusesWrongTypes) {
  // Each body is either not JSON or gives a member the client reads the wrong type. The cases are
  // a string or fractional duration, a transition count of 2^31 (one past the 32-bit int range)
  // and a numeric resourceVersion.
  const char *bodies[] = {
      "not json",
      "[]",
      R"({"metadata":"x"})",
      R"({"spec":{"holderIdentity":5}})",
      R"({"spec":{"leaseDurationSeconds":"3"}})",
      R"({"spec":{"leaseDurationSeconds":1.5}})",
      R"({"spec":{"leaseTransitions":2147483648}})",
      R"({"metadata":{"resourceVersion":9}})",
  };
  for (const char *body : bodies) {
    lease object;
    EXPECT_TRUE(DecodeLease(body, object).failed()) << body;
  }
}

TEST(LeaseJson, RecordSerialisationChangesWithEveryField) {
  // The fields are, in order: holder, duration, acquire, renew, transitions.
  const leaderElectionRecord base{"a", 3, 10, 20, 1};
  // Each differs from base in one field. Built whole: GCC 12 at -O3 reports false overflows
  // for a one-letter string assigned into a copy of base.
  const leaderElectionRecord changed[] = {
      {"b", 3, 10, 20, 1}, {"a", 4, 10, 20, 1}, {"a", 3, 11, 20, 1},
      {"a", 3, 10, 21, 1}, {"a", 3, 10, 20, 2},
  };
  for (const auto &record : changed) {
    // Changing any single field changes the serialized text, so comparing raw texts detects any
    // change.
    EXPECT_NE(SerializeRecord(record), SerializeRecord(base));
  }
  // A copy serializes the same, so the text depends only on the field values.
  EXPECT_EQ(SerializeRecord(base), SerializeRecord(leaderElectionRecord(base)));
}

TEST(HostPort, JoinsIPv4AndIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "443"), "10.0.0.1:443");
  // An address with colons gets brackets, so the port's colon stays separate from it.
  EXPECT_EQ(JoinHostPort("fd00::1", "443"), "[fd00::1]:443");
  EXPECT_EQ(JoinHostPort("kubernetes.default.svc", "6443"), "kubernetes.default.svc:6443");
}

TEST(HostPort, NamesInThePathAreEscaped) {
  EXPECT_EQ(EscapePathSegment("rtp-proc.v1"), "rtp-proc.v1");
  // Slashes are escaped and dots are kept, so "..", though kept, stays part of one segment.
  EXPECT_EQ(EscapePathSegment("a/../b"), "a%2F..%2Fb");
  // ?, #, space and % all become %XX; escaping % itself keeps the text from being read back as a
  // different name.
  EXPECT_EQ(EscapePathSegment("x?y#z %"), "x%3Fy%23z%20%25");
}

} // namespace
