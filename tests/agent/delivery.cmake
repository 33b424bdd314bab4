# The agent's delivery: what it asks of the broker and how it falls back
# (a broker of the tests' own records each CONNECT), credentials that
# cannot be used, and the bus publications while the link is down, late,
# dead or refusing.
tav_add_system_test(delivery_session delivery_session_test.py)
tav_add_system_test(delivery_publish delivery_publish_test.py SECOND_BROKER)
