#!/usr/bin/python3
"""Reads the example manifests and checks that they fit together and fit rtpproc: the
objects refer to each other by the right names, the Role grants what the election uses and
nothing more, every variable is one that rtpproc reads, and the probes and the Service follow
the election (readiness on /health at the HTTP port, no liveness probe there)."""

import pathlib
import re
import sys
import unittest

import yaml

DEPLOY = pathlib.Path(__file__).resolve().parent.parent
ROOT = DEPLOY.parent
# webfront's built-in processing address and JSON port.
WEBFRONT_HOST = "rtpproc"
WEBFRONT_JSON_PORT = 5010
LEASE_VERBS = {"get", "create", "update"}
# Read by the processing library, not by rtpproc's own settings code.
LIBRARY_VARIABLES = {"SETUP_USER", "ADMIN_USER", "SETUP_SECRET", "ADMIN_SECRET",
                     "SSL_CERTIFICATE_PATH", "SSL_PRIVATE_PATH"}


def load_objects():
    objects = []
    for path in sorted(DEPLOY.glob("*.yaml")):
        with path.open() as text:
            objects += [(path.name, o) for o in yaml.safe_load_all(text) if o is not None]
    return objects


def rtpproc_variables():
    """The names that the code of rtpproc, of the start-up it shares with the other audio
    programs and of its engines quotes in upper case: every variable they read is among them."""
    names = set()
    for source in sorted((ROOT / "rtpproc" / "src").glob("*.cpp")) + \
            sorted((ROOT / "frontend" / "src").glob("*.cpp")) + \
            sorted((ROOT / "engine" / "src").glob("*.cpp")):
        names |= set(re.findall(r'"([A-Z][A-Z0-9_]+)"', source.read_text()))
    return names


def seconds(duration):
    """Seconds of a duration text such as "3s", "1m30s" or "500ms"."""
    units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
    parts = re.findall(r"(\d+(?:\.\d*)?)(ns|us|ms|s|m|h)", duration)
    if not parts or "".join(n + u for n, u in parts) != duration:
        raise ValueError("not a duration: " + duration)
    return sum(float(n) * units[u] for n, u in parts)


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects = load_objects()
        cls.by_kind = {}
        for _, o in cls.objects:
            cls.by_kind.setdefault(o["kind"], []).append(o)

    def one(self, kind):
        found = self.by_kind.get(kind, [])
        self.assertEqual(len(found), 1, kind)
        return found[0]

    def deployment(self):
        return self.one("Deployment")

    def container(self):
        containers = self.deployment()["spec"]["template"]["spec"]["containers"]
        self.assertEqual(len(containers), 1)
        return containers[0]

    def env(self):
        return {e["name"]: e for e in self.container().get("env", [])}

    def literal(self, name):
        entry = self.env().get(name)
        self.assertIsNotNone(entry, name)
        self.assertIn("value", entry, name)
        return entry["value"]

    def test_objects_are_named_and_share_one_namespace(self):
        namespace = self.one("Namespace")["metadata"]["name"]
        for path, o in self.objects:
            with self.subTest(path=path, kind=o.get("kind")):
                self.assertIn("apiVersion", o)
                self.assertTrue(o["metadata"]["name"])
                if o["kind"] != "Namespace":
                    self.assertEqual(o["metadata"].get("namespace"), namespace)

    def test_deployment_runs_a_few_pods_under_the_service_account(self):
        spec = self.deployment()["spec"]
        self.assertIn(spec["replicas"], (2, 3))
        labels = spec["template"]["metadata"]["labels"]
        self.assertLessEqual(spec["selector"]["matchLabels"].items(), labels.items())
        self.assertEqual(spec["template"]["spec"]["serviceAccountName"],
                         self.one("ServiceAccount")["metadata"]["name"])
        # Only one pod is ever ready: an update must not wait for more.
        strategy = spec.get("strategy", {})
        self.assertTrue(strategy.get("type") == "Recreate" or
                        strategy.get("rollingUpdate", {}).get("maxUnavailable") == "100%",
                        strategy)

    def test_every_variable_is_one_that_is_read(self):
        known = rtpproc_variables() | LIBRARY_VARIABLES
        for name, entry in self.env().items():
            with self.subTest(name=name):
                self.assertIn(name, known)
                # Secrets come from a Secret, never as text in the manifest.
                if "SECRET" in name or "PASSWORD" in name:
                    self.assertNotIn("value", entry)
                    self.assertIn("secretKeyRef", entry["valueFrom"])
                else:
                    self.assertTrue("value" in entry or "valueFrom" in entry)
                if "value" in entry:
                    self.assertIsInstance(entry["value"], str, "quote numbers and words")

    def test_election_settings(self):
        env = self.env()
        self.assertTrue(self.literal("LEADERELECTION_LEASENAME"))
        self.assertEqual(env["LEADERELECTION_NAMESPACE"]["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.namespace")
        # The redirect of LEADERELECTION_WAITFORCREATE connects to the leader's identity, and a
        # pod's host name does not resolve: the identity must be an interface address.
        wait = env.get("LEADERELECTION_WAITFORCREATE", {}).get("value", "")
        if wait and wait not in ("0", "no", "false"):
            self.assertTrue(self.literal("LEADERELECTION_IFACE_IP"))
        # The election refuses a whole-second lease duration not above the renew deadline.
        lease = seconds(env.get("LEADERELECTION_LEASEDURATION", {}).get("value", "3s"))
        renew = seconds(env.get("LEADERELECTION_RENEWDEADLINE", {}).get("value", "2s"))
        self.assertGreater(int(lease), renew)

    def test_role_grants_the_lease_verbs_and_nothing_else(self):
        role = self.one("Role")
        lease = self.literal("LEADERELECTION_LEASENAME")
        granted = set()
        for rule in role["rules"]:
            with self.subTest(rule=rule):
                self.assertEqual(rule["apiGroups"], ["coordination.k8s.io"])
                self.assertEqual(rule["resources"], ["leases"])
                self.assertLessEqual(set(rule["verbs"]), LEASE_VERBS)
                if "resourceNames" in rule:
                    self.assertEqual(rule["resourceNames"], [lease])
                granted |= set(rule["verbs"])
        self.assertEqual(granted, LEASE_VERBS)

    def test_role_binding_gives_the_role_to_the_service_account(self):
        binding = self.one("RoleBinding")
        account = self.one("ServiceAccount")["metadata"]
        self.assertEqual(binding["roleRef"],
                         {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role",
                          "name": self.one("Role")["metadata"]["name"]})
        self.assertEqual(binding["subjects"], [{"kind": "ServiceAccount", "name": account["name"],
                                                "namespace": account["namespace"]}])

    def container_port(self, reference):
        for port in self.container()["ports"]:
            if reference in (port.get("name"), port["containerPort"]):
                return port
        self.fail("no container port " + str(reference))

    def test_ready_only_while_leading(self):
        container = self.container()
        probe = container["readinessProbe"]["httpGet"]
        self.assertEqual(probe["path"], "/health")
        self.assertEqual(self.container_port(probe["port"])["containerPort"],
                         int(self.literal("HTTP_PORT")))
        # A waiting pod answers 503 there: as a liveness probe it would be restarted forever.
        for other in ("livenessProbe", "startupProbe"):
            self.assertNotEqual(container.get(other, {}).get("httpGet", {}).get("path"),
                                "/health", other)

    def test_service_reaches_the_ports_as_webfront_expects(self):
        service = self.one("Service")
        self.assertEqual(service["metadata"]["name"], WEBFRONT_HOST)
        labels = self.deployment()["spec"]["template"]["metadata"]["labels"]
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        targets = {}
        for port in service["spec"]["ports"]:
            container = self.container_port(port.get("targetPort", port["port"]))
            self.assertEqual(port.get("protocol", "TCP"), container.get("protocol", "TCP"))
            targets[port["port"]] = container["containerPort"]
        self.assertEqual(targets.get(WEBFRONT_JSON_PORT), int(self.literal("PROC_PORT")))
        self.assertEqual(targets.get(int(self.literal("HTTP_PORT"))),
                         int(self.literal("HTTP_PORT")))
        self.assertEqual(targets.get(int(self.literal("RTP_SRC_PORT"))),
                         int(self.literal("RTP_SRC_PORT")))


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
