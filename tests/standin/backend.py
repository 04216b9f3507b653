"""A stand-in for the hosted backend: the requests the host makes, answered as the real service answers them.

Routes programmed by the test come first (see standin.py); every other request is served by the contract
below, with state of its own: accounts, refresh tokens that rotate on every refresh, access tokens, the
shop rules of each account, the announcements file.

More control operations:
  {"op": "user", "email": E, "password": P, "confirmed": true}   adds an account
  {"op": "session", "email": E}     {"refresh_token": R}: a session issued as a sign-in would
  {"op": "state"}                   {"refresh_tokens": {token: email} (the live ones), "issued": [every
                                    refresh token given out, in order], "shop_rules": {email: row}}
  {"op": "refresh_delay", "seconds": S}   every refresh answers S seconds late
  {"op": "announcements", "json": V}   the file's content (absent: the file does not exist)
"""

import json
import os
import sys
import threading
import time
import uuid
from datetime import datetime, timezone
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

# The publishable key the host is given in the tests: the provider's 15-character prefix and 31 more.
KEY = "sb_publishable_" + "StandInKeyForQuorvinaTests_0001"
ACCOUNT_FUNCTION = "/functions/v1/cuenta"


def error(status, **body):
    return {"status": status, "json": body}


class Backend(standin.StandIn):
    def __init__(self):
        super().__init__()
        self.state_lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.state_lock:
            self.users = {}
            self.refresh_tokens = {}
            self.access_tokens = {}
            self.shop_rules = {}
            self.contacts = {}
            self.announcements = None
            self.counter = 0
            self.issued = []
            self.refresh_delay = 0

    def command(self, op):
        kind = op.get("op")
        with self.state_lock:
            if kind == "user":
                self.users[op["email"]] = {"password": op["password"], "id": str(uuid.uuid4()),
                                           "confirmed": op.get("confirmed", True)}
                return {"ok": True}
            if kind == "session":
                return {"refresh_token": self.issue(op["email"])["refresh_token"]}
            if kind == "state":
                return {"refresh_tokens": dict(self.refresh_tokens), "issued": list(self.issued),
                        "shop_rules": dict(self.shop_rules)}
            if kind == "refresh_delay":
                self.refresh_delay = op["seconds"]
                return {"ok": True}
            if kind == "announcements":
                self.announcements = op.get("json")
                return {"ok": True}
        return super().command(op)

    # Tokens ---------------------------------------------------------------------------------------------

    def issue(self, email):
        self.counter += 1
        access = "at-%d-%s" % (self.counter, uuid.uuid4().hex[:8])
        refresh = "rt-%d-%s" % (self.counter, uuid.uuid4().hex[:12])
        self.access_tokens[access] = email
        self.refresh_tokens[refresh] = email
        self.issued.append(refresh)
        return {"access_token": access, "token_type": "bearer", "expires_in": 3600, "refresh_token": refresh,
                "user": {"id": self.users[email]["id"], "email": email}}

    def bearer(self, request):
        for name, value in request["headers"]:
            if name == "authorization" and value.startswith("Bearer "):
                return self.access_tokens.get(value[len("Bearer "):])
        return None

    def has_key(self, request):
        return any(name == "apikey" and value == KEY for name, value in request["headers"])

    # The contract ---------------------------------------------------------------------------------------

    def fallback(self, request):
        path, method = request["path"], request["method"]
        if path == "/storage/v1/object/public/releases/avisos.json" and method == "GET":
            with self.state_lock:
                if self.announcements is None:
                    return error(400, statusCode="404", error="not_found", message="Object not found")
                return {"status": 200, "json": self.announcements}
        if not self.has_key(request):
            return error(401, message="No API key found in request")
        try:
            body = json.loads(request["body"]) if request["body"] else None
        except ValueError:
            return error(400, message="bad json")
        query = parse_qs(request["query"])
        if path == "/auth/v1/token" and query.get("grant_type") == ["refresh_token"] and self.refresh_delay:
            time.sleep(self.refresh_delay)
        with self.state_lock:
            if path == "/auth/v1/token" and method == "POST":
                return self.token(query.get("grant_type", [""])[0], body)
            if path == "/auth/v1/recover" and method == "POST":
                return {"status": 200, "json": {}}
            email = self.bearer(request)
            if email is None:
                if path.startswith("/functions/v1/"):
                    return error(401, error="unauthorized")
                return error(401, message="JWT expired")
            if path == "/rest/v1/shop_rules" and method == "GET":
                row = self.shop_rules.get(email)
                return {"status": 200, "json": [row] if row else []}
            if path == "/rest/v1/rpc/shop_rules_save" and method == "POST":
                stamp = datetime.now(timezone.utc).isoformat()
                self.shop_rules[email] = {"data": body.get("data"), "updated_at": stamp}
                return {"status": 200, "json": stamp}
            if path == "/functions/v1/community" and method == "POST":
                if body.get("action") == "list":
                    return {"status": 200, "json": {"items": [], "categories": ["Remeras", "Buzos"]}}
                return {"status": 200, "json": {"ok": True}}
            if path == ACCOUNT_FUNCTION and method == "POST":
                if body.get("action") == "contact":
                    if "phone" in body:
                        self.contacts[email] = body["phone"]
                    return {"status": 200, "json": {"phone": self.contacts.get(email)}}
                return {"status": 200, "json": {"ok": True}}
            if path in ("/functions/v1/assistant", "/functions/v1/piece-feedback") and method == "POST":
                return {"status": 200, "json": {"ok": True, "received": body}}
        return error(404, message="no such resource")

    def token(self, grant, body):
        if not isinstance(body, dict):
            return error(400, error_code="validation_failed")
        if grant == "password":
            user = self.users.get(body.get("email"))
            if not user or user["password"] != body.get("password"):
                return error(400, code=400, error_code="invalid_credentials", msg="Invalid login credentials")
            if not user["confirmed"]:
                return error(400, code=400, error_code="email_not_confirmed", msg="Email not confirmed")
            return {"status": 200, "json": self.issue(body["email"])}
        if grant == "refresh_token":
            email = self.refresh_tokens.pop(body.get("refresh_token"), None)
            if email is None:
                return error(400, code=400, error_code="refresh_token_not_found", msg="Invalid Refresh Token")
            return {"status": 200, "json": self.issue(email)}
        return error(400, error_code="unsupported_grant_type")


if __name__ == "__main__":
    standin.main(Backend)
