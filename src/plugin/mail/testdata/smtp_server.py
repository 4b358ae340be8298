#!/usr/bin/python3
"""SMTP server for the mail tests: aiosmtpd on 127.0.0.1, port chosen by the
system and printed on the first line of stdout. Modes: starttls (STARTTLS
offered and required), tls (TLS from the start), plain (no TLS at all).
Every step is appended as one JSON line to --log; passwords are compared,
never written."""
import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["starttls", "tls", "plain"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--refuse-quit", action="store_true")
    p.add_argument("--refuse-rcpt", action="store_true")
    a = p.parse_args()

    def log(**entry):
        with open(a.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            log(step="EHLO", name=hostname, tls=session.ssl is not None or a.mode == "tls")
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            log(step="MAIL", address=address)
            envelope.mail_from = address
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            log(step="RCPT", address=address)
            if a.refuse_rcpt:
                return "550 no such mailbox"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            log(step="DATA", content=envelope.original_content.decode("utf-8", "replace"))
            return "250 Message accepted"

        async def handle_QUIT(self, server, session, envelope):
            log(step="QUIT")
            return "500 not now" if a.refuse_quit else "221 Bye"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == a.user and auth_data.password.decode() == a.password
        log(step="AUTH", mechanism=mechanism, login=auth_data.login.decode(), ok=ok,
            tls=session.ssl is not None or a.mode == "tls")
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True)

    tls = None
    if a.mode != "plain":
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    def factory():
        if a.mode == "starttls":
            return SMTP(Handler(), tls_context=tls, require_starttls=True, authenticator=authenticator,
                        auth_require_tls=True)
        return SMTP(Handler(), authenticator=authenticator, auth_require_tls=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=tls if a.mode == "tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
