// The Go net/http peer of bench/health.sh: GET /health answers 204 at once, and GET /busy makes
// the given number of database round trips through a database/sql pool of the given size, one
// statement after the other, as a signed-in request of varnestra-api does through its own pool.
// Usage: health_peer ADDR DATABASE_URL POOL_SIZE ROUND_TRIPS
package main

import (
	"database/sql"
	"fmt"
	"net/http"
	"os"
	"strconv"

	_ "github.com/lib/pq"
)

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: health_peer ADDR DATABASE_URL POOL_SIZE ROUND_TRIPS")
		os.Exit(2)
	}
	pool, err1 := strconv.Atoi(os.Args[3])
	trips, err2 := strconv.Atoi(os.Args[4])
	if err1 != nil || err2 != nil || pool < 1 || trips < 1 {
		fmt.Fprintln(os.Stderr, "health_peer: POOL_SIZE and ROUND_TRIPS are positive numbers")
		os.Exit(2)
	}
	db, err := sql.Open("postgres", os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, "health_peer:", err)
		os.Exit(1)
	}
	db.SetMaxOpenConns(pool)
	db.SetMaxIdleConns(pool)
	http.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		w.WriteHeader(http.StatusNoContent)
	})
	http.HandleFunc("/busy", func(w http.ResponseWriter, r *http.Request) {
		for i := 0; i < trips; i++ {
			var one int
			if err := db.QueryRowContext(r.Context(), "SELECT 1").Scan(&one); err != nil {
				http.Error(w, err.Error(), http.StatusInternalServerError)
				return
			}
		}
		w.Header().Set("Content-Type", "application/json")
		w.Write([]byte("{\"data\":[]}\n"))
	})
	fmt.Fprintln(os.Stderr, http.ListenAndServe(os.Args[1], nil))
	os.Exit(1)
}
