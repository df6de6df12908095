-- comment; with semicolon
SELECT ? , '?' FROM t WHERE a = ?;;
  ;