"""Test certificates, written as PEM files into a directory.

python -m testing.certs OUTDIR writes:
  ca.pem                 a private root authority
  server.pem/server.key  a leaf of that root for DNS "localhost" and IP 127.0.0.1
  other.pem/other.key    a self-signed certificate for "other.test", expired a year ago
  renewed.pem            a second self-signed certificate for the key of server.key
  server.spki/other.spki the hex SHA-256 of each key's SubjectPublicKeyInfo (the feed's pins)
  impostor.pem/.key      a leaf for "localhost" and 127.0.0.1 of another root that has the name
                         of ca.pem but a key of its own (impostor-ca.pem)
  chained.pem/.key       a leaf for "localhost" and 127.0.0.1 followed by its issuer, an
                         intermediate authority ("velqor test intermediate") of a root that no
                         file here holds ("velqor unknown root"): a chain that fails one step up
"""

import datetime
import ipaddress
import pathlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject, issuer, key, sign_key, start, end, ca=False, sans=None):
    b = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return b.sign(sign_key, hashes.SHA256())


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _spki_pin(key):
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(der)
    return digest.finalize().hex()


def _key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("velqor test root", "velqor test root", ca_key, ca_key, now - day, now + 30 * day, ca=True)
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = _cert("localhost", "velqor test root", key, ca_key, now - day, now + 30 * day,
                 sans=[x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    other_key = ec.generate_private_key(ec.SECP256R1())
    other = _cert("other.test", "other.test", other_key, other_key, now - 400 * day, now - 365 * day,
                  sans=[x509.DNSName("other.test")])
    renewed = _cert("renewed.test", "renewed.test", key, key, now - 400 * day, now - 300 * day)
    impostor_ca_key = ec.generate_private_key(ec.SECP256R1())
    impostor_ca = _cert("velqor test root", "velqor test root", impostor_ca_key, impostor_ca_key,
                        now - day, now + 30 * day, ca=True)
    impostor_key = ec.generate_private_key(ec.SECP256R1())
    impostor = _cert("localhost", "velqor test root", impostor_key, impostor_ca_key, now - day,
                     now + 30 * day, sans=[x509.DNSName("localhost"),
                                           x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    unknown_key = ec.generate_private_key(ec.SECP256R1())
    middle_key = ec.generate_private_key(ec.SECP256R1())
    middle = _cert("velqor test intermediate", "velqor unknown root", middle_key, unknown_key,
                   now - day, now + 30 * day, ca=True)
    chained_key = ec.generate_private_key(ec.SECP256R1())
    chained = _cert("localhost", "velqor test intermediate", chained_key, middle_key, now - day,
                    now + 30 * day, sans=[x509.DNSName("localhost"),
                                          x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    (out / "chained.pem").write_bytes(_pem(chained) + _pem(middle))
    (out / "chained.key").write_bytes(_key(chained_key))
    (out / "impostor-ca.pem").write_bytes(_pem(impostor_ca))
    (out / "impostor.pem").write_bytes(_pem(impostor))
    (out / "impostor.key").write_bytes(_key(impostor_key))
    (out / "ca.pem").write_bytes(_pem(ca))
    (out / "server.pem").write_bytes(_pem(leaf))
    (out / "server.key").write_bytes(_key(key))
    (out / "other.pem").write_bytes(_pem(other))
    (out / "other.key").write_bytes(_key(other_key))
    (out / "renewed.pem").write_bytes(_pem(renewed))
    (out / "server.spki").write_text(_spki_pin(key))
    (out / "other.spki").write_text(_spki_pin(other_key))


if __name__ == "__main__":
    main()
