"""Join and leave mail end to end against aiosmtpd on 127.0.0.1: the mailbox
is set by console and commands, 发送测试邮件 goes over STARTTLS with AUTH
PLAIN to the sender's own mailbox, a server without STARTTLS never sees the
password, 设置授权码 in a group is refused and recalled, and the password
shows up in no output, data file or reply."""

import base64
import email
import email.header
import json
import subprocess
from pathlib import Path

import pytest

from conftest import (ConsoleApi, eventually, group_message, managed_record, row, start_program, stored_bytes,
                      write_data)
from fake_framework import Plan

TOKEN = "e2e-mail-token"
BOT, GROUP = 10001, 20002
OWNER, MEMBER = 31000, 33000
SENDER = "ops@example.com"
PASSWORD = "s3cret-Pw-9d2e"
SMTP_SCRIPT = Path(__file__).resolve().parents[2] / "src" / "plugin" / "mail" / "testdata" / "smtp_server.py"

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"}]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 2}]}


def make_ca(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    script = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=zv-e2e-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null")
    subprocess.run(["sh", "-c", script], cwd=d, check=True)
    return d / "ca.pem", d / "server.pem", d / "server.key"


class SmtpServer:
    def __init__(self, workdir, mode):
        ca, cert, key = make_ca(workdir / "ca")
        self.ca = ca
        self.log = workdir / f"smtp-{mode}.log"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SMTP_SCRIPT), "--mode", mode, "--cert", str(cert), "--key", str(key),
             "--log", str(self.log), "--user", SENDER, "--password", PASSWORD],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().strip())

    def steps(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line.strip()]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=5)


class Bot:
    def __init__(self, program, workdir, make_fake, smtp):
        record = managed_record(GROUP, BOT, OWNER)
        write_data(workdir, {"group-authorizations": [row(0, "group-authorizations", record)]},
                   {"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(OWNER)}}}})
        self.workdir = workdir
        self.fake = make_fake([Plan(actions={
            "get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})])
        self.run = start_program(program, workdir, self.fake, TOKEN, env={"SSL_CERT_FILE": str(smtp.ca)},
                                 console=True, bot_uins=[str(BOT)])
        self.port = self.run.port
        self.conn = self.fake.connections[0]
        api = ConsoleApi(self.port, workdir)
        self.call = api.call
        self.n = 0


    def actions(self, name):
        return [a for a in self.conn.of_type("action") if a.get("action") == name]

    def say(self, text, user=OWNER, role="owner", seq=0, timeout=40.0):
        self.n += 1
        sends = lambda: self.actions("send_group_msg")
        before = len(sends())
        self.fake.push(group_message(BOT, GROUP, f"m-{self.n}", text, user, role, seq))
        eventually(lambda: len(sends()) > before, timeout=timeout, what=f"the answer to {text}")
        return "".join(s["data"].get("text", "") for s in sends()[before]["params"]["message"]
                       if s.get("type") == "text")

    def everything_written(self):
        out = self.run.stdout + self.run.stderr
        # The data file's changes, journal included, before the files: a
        # write-back between reading the file and its journal misses nothing.
        out += stored_bytes(self.workdir / "data" / "suite.json").decode("utf-8", "replace")
        for path in self.workdir.rglob("*"):
            if path.is_file() and "keys" not in path.parts and not path.name.startswith("smtp-"):
                out += path.read_bytes().decode("utf-8", "replace")
        out += json.dumps(self.conn.of_type("action"), ensure_ascii=False)
        return out

@pytest.fixture
def mail(program, workdir, make_fake, request):
    smtp = SmtpServer(workdir, request.param)
    bot = Bot(program, workdir, make_fake, smtp)
    yield bot, smtp
    smtp.close()


def configure(bot, smtp):
    status, body = bot.call("PUT", "/api/admin/modules/join-email/settings",
                            {"smtp_host": "smtp.example.com", "smtp_port": 465,
                             "sender": SENDER, "sender_name": "值班\r\nBcc: x@example.com", "password": PASSWORD})
    assert (status, body.get("data")) == (200, True), body
    # The bot's own account settings replace host and port.
    assert bot.say("设置地址+localhost:25") .startswith("格式：设置地址+SMTP域名")
    assert bot.say("设置地址+localhost").startswith("SMTP地址设置成功")
    assert bot.say("设置端口+0") == "格式：设置端口+端口号，范围 1-65535"
    assert bot.say(f"设置端口+{smtp.port}") == "SMTP 端口已更新"
    assert bot.say(f"设置邮箱+值班 <{SENDER}>")


@pytest.mark.parametrize("mail", ["starttls"], indirect=True)
def test_test_mail_over_starttls(mail):
    bot, smtp = mail
    configure(bot, smtp)
    # A secret typed in a group is refused there and taken down.
    assert bot.say(f"设置授权码+{PASSWORD}", seq=77) == "请私聊机器人设置邮箱授权码"
    recalls = bot.actions("recall_group_msg")
    assert len(recalls) == 1 and recalls[0]["params"]["msg_seq"] == 77

    assert bot.say("发送测试邮件") == f"测试邮件已发送到 {SENDER}"
    steps = smtp.steps()
    names = [s["step"] for s in steps]
    assert names[0] == "EHLO" and steps[0]["name"] == "localhost"
    auth = [s for s in steps if s["step"] == "AUTH"]
    assert len(auth) == 1 and auth[0]["ok"] and auth[0]["tls"] and auth[0]["mechanism"] == "PLAIN"
    assert [s["address"] for s in steps if s["step"] in ("MAIL", "RCPT")] == [SENDER, SENDER]
    content = next(s["content"] for s in steps if s["step"] == "DATA")
    msg = email.message_from_string(content)
    subject = "".join(part.decode(cs or "ascii") if isinstance(part, bytes) else part
                      for part, cs in email.header.decode_header(msg["Subject"]))
    assert subject == "Quorlin群管通知 - 测试邮件"
    assert msg["To"] == SENDER
    assert msg["Bcc"] is None  # the sender name with CR/LF stayed inside From
    page = base64.b64decode(msg.get_payload()).decode("utf-8")
    assert "测试邮件发送成功。" in page and f"机器人 QQ：{BOT}" in page
    assert PASSWORD not in bot.everything_written()


@pytest.mark.parametrize("mail", ["plain"], indirect=True)
def test_no_starttls_no_password(mail):
    bot, smtp = mail
    configure(bot, smtp)
    reply = bot.say("发送测试邮件")
    assert reply == "操作失败：连接 SMTP 服务: SMTP 服务未提供 STARTTLS，已拒绝明文发送授权码", reply
    assert not [s for s in smtp.steps() if s["step"] == "AUTH"]
    assert PASSWORD not in bot.everything_written()


@pytest.mark.parametrize("mail", ["starttls"], indirect=True)
def test_join_mail_on_group_increase(mail):
    bot, smtp = mail
    configure(bot, smtp)
    assert bot.say("开启入群邮件") == "邮件通知状态已更新"
    bot.fake.push({"post_type": "notice", "notice_type": "group_increase", "sub_type": "approve", "self_id": BOT,
                   "group_id": GROUP, "user_id": MEMBER + 1, "operator_id": OWNER})
    bot.run.wait_for_line("群事件邮件发送成功", timeout=40)
    steps = smtp.steps()
    names = [s["step"] for s in steps]
    assert names.count("DATA") == 1 and steps[0]["name"] == "localhost"
    assert [s for s in steps if s["step"] == "AUTH"][0]["tls"]
    assert [s["address"] for s in steps if s["step"] in ("MAIL", "RCPT")] == [SENDER, SENDER]
    msg = email.message_from_string(next(s["content"] for s in steps if s["step"] == "DATA"))
    subject = "".join(part.decode(cs or "ascii") if isinstance(part, bytes) else part
                      for part, cs in email.header.decode_header(msg["Subject"]))
    assert subject == "Quorlin群管通知 - 入群通知"
    assert str(MEMBER + 1) in base64.b64decode(msg.get_payload()).decode("utf-8")
    assert PASSWORD not in bot.everything_written()


@pytest.mark.parametrize("mail", ["starttls"], indirect=True)
def test_password_set_in_private_replaces_the_global_one(mail):
    bot, smtp = mail
    configure(bot, smtp)
    # The console's password is wrong; the bot's own, set in private, holds.
    status, body = bot.call("PUT", "/api/admin/modules/join-email/settings",
                            {"smtp_host": "smtp.example.com", "smtp_port": 465, "sender": SENDER,
                             "password": "wrong-" + PASSWORD})
    assert (status, body.get("data")) == (200, True), body
    privates = lambda: bot.actions("send_friend_msg")
    bot.fake.push({"post_type": "message", "message_type": "private", "self_id": BOT, "message_id": "p-1",
                   "user_id": OWNER, "sender": {"user_id": OWNER},
                   "message": [{"type": "text", "data": {"text": f"设置授权码+{PASSWORD}"}}]})
    eventually(lambda: privates(), what="the private answer")
    reply = "".join(s["data"].get("text", "") for s in privates()[0]["params"]["message"] if s.get("type") == "text")
    assert reply == "授权码设置成功"  # the default prompt of 设置授权码
    assert bot.actions("recall_group_msg") == []

    assert bot.say("发送测试邮件") == f"测试邮件已发送到 {SENDER}"
    auth = [s for s in smtp.steps() if s["step"] == "AUTH"]
    assert len(auth) == 1 and auth[0]["ok"]
    assert PASSWORD not in bot.everything_written()


@pytest.mark.parametrize("mail", ["starttls"], indirect=True)
def test_leave_mail_and_the_groups_filter(mail):
    bot, smtp = mail
    configure(bot, smtp)
    assert bot.say("开启入群邮件") == "邮件通知状态已更新"
    assert bot.say("开启退群邮件") == "邮件通知状态已更新"

    # Mail only for another group: a join here mails and logs nothing.
    settings = {"smtp_host": "smtp.example.com", "smtp_port": 465, "sender": SENDER, "password": PASSWORD}
    status, body = bot.call("PUT", "/api/admin/modules/join-email/settings", {**settings, "groups": [str(GROUP + 1)]})
    assert (status, body.get("data")) == (200, True), body
    bot.fake.push({"post_type": "notice", "notice_type": "group_increase", "sub_type": "approve", "self_id": BOT,
                   "group_id": GROUP, "user_id": MEMBER + 1, "operator_id": OWNER})
    # Events of one group run in order: once this answer is out, the notice
    # has been dispatched, and any mail job it queued is ahead of the next.
    sends = lambda: bot.actions("send_group_msg")
    before = len(sends())
    bot.fake.push(group_message(BOT, GROUP, "after-join", "开启入群邮件", OWNER, "owner"))
    eventually(lambda: any(s["data"].get("text") == "邮件通知状态已更新"
                                  for a in sends()[before:] for s in a["params"]["message"]),
                      what="the answer after the join")

    status, body = bot.call("PUT", "/api/admin/modules/join-email/settings", {**settings, "groups": [str(GROUP)]})
    assert (status, body.get("data")) == (200, True), body
    bot.fake.push({"post_type": "notice", "notice_type": "group_decrease", "sub_type": "leave", "self_id": BOT,
                   "group_id": GROUP, "user_id": MEMBER, "operator_id": MEMBER})
    bot.run.wait_for_line("群事件邮件发送成功", timeout=40)
    # Mails go out one after the other: the join's job has run by now, and
    # neither mailed nor logged anything.
    assert bot.run.stdout.count("群事件邮件发送") == 1
    data = [s for s in smtp.steps() if s["step"] == "DATA"]
    assert len(data) == 1
    msg = email.message_from_string(data[0]["content"])
    subject = "".join(part.decode(cs or "ascii") if isinstance(part, bytes) else part
                      for part, cs in email.header.decode_header(msg["Subject"]))
    assert subject == "Quorlin群管通知 - 退群通知"
    assert str(MEMBER) in base64.b64decode(msg.get_payload()).decode("utf-8")
