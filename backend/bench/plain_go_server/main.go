// A plain net/http + SQLite server doing what the console does for four requests, on a copy of
// the console's database: the yardstick of the console's database benchmark. Same SQL, same
// JSON, same e-mail encryption and session-token check; nothing else of the console.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"database/sql"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net/http"
	"net/mail"
	"strings"
	"sync"
	"time"

	_ "github.com/mattn/go-sqlite3"
)

var (
	db         *sql.DB
	gcm        cipher.AEAD
	secret     []byte
	deletionMu sync.Mutex
)

const userColumns = "`id`,`encrypted_email`,`email_hash`,`name`,`image`,`created_at`,`updated_at`,`deleted_at`"

func authorised(r *http.Request) bool {
	token := strings.TrimPrefix(r.Header.Get("Authorization"), "Bearer ")
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return false
	}
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(parts[0] + "." + parts[1]))
	signature, err := base64.RawURLEncoding.DecodeString(parts[2])
	if err != nil || !hmac.Equal(signature, mac.Sum(nil)) {
		return false
	}
	payload, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return false
	}
	var claims struct {
		Exp float64 `json:"exp"`
	}
	return json.Unmarshal(payload, &claims) == nil && int64(claims.Exp) > time.Now().Unix()
}

func fail(w http.ResponseWriter, status int, message string) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(map[string]string{"message": message})
}

func reply(w http.ResponseWriter, status int, value any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(value)
}

func seal(email string) []byte {
	nonce := make([]byte, gcm.NonceSize())
	rand.Read(nonce)
	return gcm.Seal(nonce, nonce, []byte(email), nil)
}

func open(stored []byte) (string, error) {
	if len(stored) < gcm.NonceSize() {
		return "", fmt.Errorf("ciphertext too short")
	}
	plain, err := gcm.Open(nil, stored[:gcm.NonceSize()], stored[gcm.NonceSize():], nil)
	return string(plain), err
}

func hashEmail(email string) string {
	sum := sha256.Sum256([]byte(email))
	return hex.EncodeToString(sum[:])
}

type user struct {
	ID        string `json:"id"`
	Email     string `json:"email"`
	Name      string `json:"name"`
	Image     string `json:"image"`
	CreatedAt string `json:"created_at"`
	UpdatedAt string `json:"updated_at"`
}

func scanUser(rows interface{ Scan(...any) error }) (user, error) {
	var u user
	var encrypted []byte
	var hash string
	var image, deleted sql.NullString
	if err := rows.Scan(&u.ID, &encrypted, &hash, &u.Name, &image, &u.CreatedAt, &u.UpdatedAt, &deleted); err != nil {
		return u, err
	}
	u.Image = image.String
	email, err := open(encrypted)
	u.Email = email
	return u, err
}

func listUsers(w http.ResponseWriter, r *http.Request) {
	rows, err := db.Query("SELECT " + userColumns + " FROM `users` WHERE `deleted_at` IS NULL ORDER BY rowid")
	if err != nil {
		fail(w, 500, err.Error())
		return
	}
	defer rows.Close()
	users := []user{}
	for rows.Next() {
		u, err := scanUser(rows)
		if err == nil {
			users = append(users, u)
		}
	}
	reply(w, 200, users)
}

func addUser(w http.ResponseWriter, r *http.Request) {
	var body struct {
		Email string `json:"email"`
	}
	if err := json.NewDecoder(r.Body).Decode(&body); err != nil {
		fail(w, 400, "invalid request body")
		return
	}
	if _, err := mail.ParseAddress(body.Email); err != nil {
		fail(w, 400, "invalid email")
		return
	}
	hash := hashEmail(body.Email)
	var existing string
	err := db.QueryRow("SELECT `id` FROM `users` WHERE `email_hash` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1", hash).Scan(&existing)
	if err == nil {
		fail(w, 409, "email already exists")
		return
	}
	now := time.Now().UTC().Format("2006-01-02 15:04:05.000000000-07:00")
	u := user{ID: newUUID(), Email: body.Email, CreatedAt: now, UpdatedAt: now}
	tx, err := db.Begin()
	if err != nil {
		fail(w, 500, err.Error())
		return
	}
	var deleted string
	tx.QueryRow("SELECT `id` FROM `users` WHERE `email_hash` = ? ORDER BY `id` LIMIT 1", hash).Scan(&deleted)
	_, err = tx.Exec("INSERT INTO `users` ("+userColumns+") VALUES (?,?,?,?,?,?,?,?)",
		u.ID, seal(body.Email), hash, "", "", now, now, nil)
	if err != nil {
		tx.Rollback()
		fail(w, 500, err.Error())
		return
	}
	if err := tx.Commit(); err != nil {
		fail(w, 500, err.Error())
		return
	}
	reply(w, 201, u)
}

func deleteUser(w http.ResponseWriter, r *http.Request, id string) {
	deletionMu.Lock()
	defer deletionMu.Unlock()
	row := db.QueryRow("SELECT "+userColumns+" FROM `users` WHERE `id` = ? AND `deleted_at` IS NULL LIMIT 1", id)
	if _, err := scanUser(row); err == sql.ErrNoRows {
		fail(w, 404, "user not found")
		return
	}
	var live int
	db.QueryRow("SELECT count(*) FROM `users` WHERE `deleted_at` IS NULL").Scan(&live)
	if live <= 1 {
		fail(w, 409, "cannot delete the last administrator")
		return
	}
	now := time.Now().UTC().Format("2006-01-02 15:04:05.000000000-07:00")
	if _, err := db.Exec("UPDATE `users` SET `deleted_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL", now, id); err != nil {
		fail(w, 500, err.Error())
		return
	}
	w.WriteHeader(204)
}

// The newest live organisation, without its applications, as the console answers it.
func getOrganisation(w http.ResponseWriter, r *http.Request) {
	const columns = "`id`,`name`,`environment`,`status`,`request_id`,`developer_address`,`document_address`,`image`,`created_at`,`updated_at`,`deleted_at`"
	rows, err := db.Query("SELECT " + columns + " FROM `organisations` WHERE `deleted_at` IS NULL ORDER BY `created_at` DESC")
	if err != nil {
		fail(w, 500, err.Error())
		return
	}
	defer rows.Close()
	var organisations []map[string]any
	for rows.Next() {
		var o [11]sql.NullString
		if err := rows.Scan(&o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10]); err != nil {
			fail(w, 500, err.Error())
			return
		}
		organisations = append(organisations, map[string]any{"id": o[0].String, "name": o[1].String,
			"environment": o[2].String, "status": o[3].String, "request_id": o[4].String,
			"developer_address": o[5].String, "document_address": o[6].String, "image": o[7].String,
			"created_at": o[8].String, "updated_at": o[9].String})
	}
	if len(organisations) == 0 {
		fail(w, 404, "organisation not found")
		return
	}
	reply(w, 200, organisations[0])
}

func newUUID() string {
	b := make([]byte, 16)
	rand.Read(b)
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:])
}

func main() {
	address := flag.String("listen", "127.0.0.1:8180", "listen address")
	path := flag.String("db", "app.db", "database file (a copy of the console's)")
	key := flag.String("key", "", "base64 of the 32-byte e-mail key")
	jwtSecret := flag.String("secret", "", "session token secret")
	synchronous := flag.String("synchronous", "FULL", "SQLite synchronous level")
	flag.Parse()
	raw, err := base64.StdEncoding.DecodeString(*key)
	if err != nil || len(raw) != 32 {
		log.Fatal("key must be base64 of 32 bytes")
	}
	block, _ := aes.NewCipher(raw)
	gcm, _ = cipher.NewGCM(block)
	secret = []byte(*jwtSecret)
	db, err = sql.Open("sqlite3", "file:"+*path+"?_busy_timeout=5000&_txlock=immediate&_sync="+*synchronous)
	if err != nil {
		log.Fatal(err)
	}
	http.HandleFunc("/v1/users", func(w http.ResponseWriter, r *http.Request) {
		if !authorised(r) {
			fail(w, 401, "invalid or expired jwt")
			return
		}
		switch r.Method {
		case http.MethodGet:
			listUsers(w, r)
		case http.MethodPost:
			addUser(w, r)
		default:
			fail(w, 405, "method not allowed")
		}
	})
	http.HandleFunc("/v1/users/", func(w http.ResponseWriter, r *http.Request) {
		if !authorised(r) {
			fail(w, 401, "invalid or expired jwt")
			return
		}
		if r.Method != http.MethodDelete {
			fail(w, 405, "method not allowed")
			return
		}
		deleteUser(w, r, strings.TrimPrefix(r.URL.Path, "/v1/users/"))
	})
	http.HandleFunc("/v1/org", func(w http.ResponseWriter, r *http.Request) {
		if !authorised(r) {
			fail(w, 401, "invalid or expired jwt")
			return
		}
		getOrganisation(w, r)
	})
	log.Fatal(http.ListenAndServe(*address, nil))
}
