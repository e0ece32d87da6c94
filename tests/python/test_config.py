"""SystemConfig as Python sees it."""

import inspect
import json

import pytest

from korvane._core import SystemConfig

MARKER = "__KORVANE_ERROR__:"


def test_surface():
    assert SystemConfig.__doc__ == "Python wrapper for SystemConfig"
    with pytest.raises(TypeError):
        SystemConfig()
    signatures = {
        "standalone": "()", "with_addr": "(addr)", "with_seeds": "($self, seeds)",
        "with_head_node": "($self)", "with_head_addr": "($self, addr)",
        "with_passphrase": "($self, passphrase)", "is_tls_enabled": "($self)",
    }
    for name, signature in signatures.items():
        assert getattr(SystemConfig, name).__text_signature__ == signature
    assert SystemConfig.with_passphrase.__doc__.splitlines() == [
        "Enable TLS with passphrase-derived certificates",
        "",
        "All nodes using the same passphrase will be able to communicate securely.",
        "The passphrase is used to derive a shared CA certificate, enabling",
        "automatic mutual TLS authentication.",
        "",
        "Example:",
        '    config = SystemConfig.with_addr("0.0.0.0:8000").with_passphrase("our-fleet-keyword")',
    ]
    assert SystemConfig.is_tls_enabled.__doc__ == "Check if TLS is enabled"
    assert SystemConfig.with_head_node.__doc__ == "Run this node as the head node (workers will register with it)."
    assert SystemConfig.with_head_addr.__doc__ == \
        "Connect to a head node at the given address (makes this node a worker)."


def test_defaults_and_builders_return_new_objects():
    base = SystemConfig.standalone()
    # Loopback by default: a node only listens on all interfaces when asked to.
    assert repr(base) == "SystemConfig(addr=127.0.0.1:0)"
    assert not base.is_tls_enabled()
    addr = SystemConfig.with_addr("127.0.0.1:9000")
    tls = addr.with_passphrase("our-fleet-keyword")
    assert repr(tls) == "SystemConfig(addr=127.0.0.1:9000, tls=enabled)" and tls.is_tls_enabled()
    assert repr(addr) == "SystemConfig(addr=127.0.0.1:9000)" and not addr.is_tls_enabled()
    assert repr(tls.with_passphrase("other")) == repr(tls)
    for derived in (tls.with_seeds(["1.2.3.4:5"]), tls.with_head_node(), tls.with_head_addr("1.2.3.4:5")):
        assert derived is not tls and repr(derived) == repr(tls)
    assert repr(SystemConfig.with_addr("0.0.0.0:8000")) == "SystemConfig(addr=0.0.0.0:8000)"
    assert repr(SystemConfig.with_addr(addr="[::1]:9000")) == "SystemConfig(addr=[::1]:9000)"


@pytest.mark.parametrize("text", ["localhost:9000", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:9000",
                                  "[127.0.0.1]:80", "1.2.3.4:-1", " 1.2.3.4:5", ""])
def test_address_refusals(text):
    for build in (SystemConfig.with_addr, SystemConfig.standalone().with_head_addr,
                  lambda a: SystemConfig.standalone().with_seeds(["1.2.3.4:5", a])):
        with pytest.raises(ValueError) as e:
            build(text)
        # The value given and the form expected are both named.
        assert str(e.value) == (f"invalid socket address syntax: {text!r} (expected HOST:PORT with an IP address, "
                                "such as 127.0.0.1:9000 or [::1]:9000; host names are not accepted)")


@pytest.mark.parametrize("call, argument", [
    (lambda: SystemConfig.with_addr(9000), "addr"),
    (lambda: SystemConfig.standalone().with_head_addr(None), "addr"),
    (lambda: SystemConfig.standalone().with_seeds("1.2.3.4:5"), "seeds"),
    (lambda: SystemConfig.standalone().with_seeds([1]), "seeds"),
    (lambda: SystemConfig.standalone().with_seeds(None), "seeds"),
    (lambda: SystemConfig.standalone().with_passphrase(b"x"), "passphrase"),
])
def test_argument_types(call, argument):
    with pytest.raises(TypeError, match=argument):
        call()


def test_seeds_accept_any_sequence():
    base = SystemConfig.standalone()
    for seeds in ([], (), ["1.2.3.4:5", "[::1]:6"], ("1.2.3.4:5",)):
        assert repr(base.with_seeds(seeds)) == repr(base)


def test_empty_passphrase_is_refused():
    # An empty passphrase would derive a certificate authority everybody knows.
    base = SystemConfig.with_addr("127.0.0.1:9000")
    with pytest.raises(RuntimeError) as e:
        base.with_passphrase("")
    text = str(e.value)
    assert text.startswith(MARKER)
    report = json.loads(text[len(MARKER):])
    assert report["kind"] == "other" and report["category"] == "runtime" and report["actor_name"] is None
    assert report["message"].startswith("Runtime error: ")
    assert not base.is_tls_enabled()
